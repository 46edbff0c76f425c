#pragma once
// The USB receive thread, "USB Receive {id}", of one open bridge. It sets up the
// driver, starts the transaction manager and the handshake, then loops: it
// sleeps on the driver's receive event, reads what the driver holds, cuts it
// into transactions (TransactionSplitter) and runs response processing on this
// thread. An incomplete transaction at the end of a read is kept in front of
// the next one.
//
// Driver errors: a failed byte count or read costs one counted error (after a
// warning and FT_ResetPort); 21 counted errors are tolerated, the next one ends
// the loop. A failure of the second byte count of a turn is not counted. A
// failure raised while reading or processing ends the loop and closes the
// device (SESSION_USB_EXCEPTION_INSIDE_LOOP); one raised during set-up gives
// SESSION_USB_EXCEPTION_OUTSIDE_LOOP.
//
// Ending: the loop leaves at the top of a turn once sessionStarted is cleared,
// stop() was called or a write gave the link up; stop() (and the giving up)
// also signals the receive event, so a thread asleep on it wakes at once, and
// stop() then waits for the thread. A loop that ends while the session goes on
// (driver errors, a failure, a write that gave up) reports the loss of the link
// (LinkContext::linkLost) before the thread ends; with LinkContext::takeLinkBack
// the thread instead closes the lost bridge and looks for it again every
// REOPEN_PERIOD while the session goes on, and serves it as the session's new
// link (set-up, handshake, loop) when it is back.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/AutoResetEvent.h"
#include "transport/TransactionSplitter.h"
#include "transport/usb/D2xxDriver.h"

namespace ServerModel {

class LinkContext;
class UsbConnection;

class UsbReceiver {
  public:
    static constexpr std::size_t RECEIVE_BUFFER_SIZE = 512000;
    // Counted driver errors tolerated before the loop ends.
    static constexpr int TOLERATED_DRIVER_ERRORS = 21;
    static constexpr std::chrono::milliseconds REOPEN_PERIOD{200};

    // bufferSize other than RECEIVE_BUFFER_SIZE is for tests.
    UsbReceiver(LinkContext& context, std::shared_ptr<D2xxDriver> driver,
                std::shared_ptr<D2xxDevice> device, std::size_t bufferSize = RECEIVE_BUFFER_SIZE);
    ~UsbReceiver();
    UsbReceiver(const UsbReceiver&) = delete;
    UsbReceiver& operator=(const UsbReceiver&) = delete;

    void start();
    // Asks the thread to end and wakes it; waits for it unless called on it.
    void stop();
    // Waits until the thread has ended (by itself or after stop()).
    void join();
    bool isRunning() const { return running_.load(); }
    bool isReceiveThread() const;

    const std::shared_ptr<D2xxDevice>& device() const { return device_; }

  private:
    void run(std::stop_token stop);
    // Serves one opened bridge until it is lost or the thread is asked to end;
    // why it was lost, or "" (asked to end, or its set-up failed).
    std::string serve(const std::stop_token& stop);
    // Closes the lost bridge and opens it again; false when the session ended first.
    bool reopen(const std::stop_token& stop);
    void setUp();
    // Returns why the link was lost, or "" when the loop was asked to end.
    std::string receiveLoop(const std::stop_token& stop);
    bool keepGoing(const std::stop_token& stop) const;
    // Warns, resets the port; true when this error ends the loop.
    bool driverError(const char* what, FT_STATUS status, int* counter);
    void onLoopFailure(const std::exception_ptr& failure);
    void onSetUpFailure(const std::exception_ptr& failure);

    LinkContext& context_;
    std::shared_ptr<D2xxDriver> driver_;
    std::shared_ptr<D2xxDevice> device_;
    std::shared_ptr<KestLib::AutoResetEvent> rxEvent_;
    std::shared_ptr<UsbConnection> connection_;
    TransactionSplitter splitter_;
    std::vector<std::uint8_t> buffer_;
    std::size_t bufferSize_;
    std::size_t carry_ = 0;  // bytes at the buffer's start kept from the previous turn
    std::string lastDriverError_;
    std::atomic<bool> running_{false};
    std::jthread thread_;
};

}  // namespace ServerModel
