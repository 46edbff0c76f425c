/*
 * Runs one thread that sets up an open bridge, reads its bytes and hands them to the splitter. If
 * the link is lost while the session goes on, the thread can look for the bridge and serve it
 * again. serve() turns exceptions into its result: an empty text ends the thread quietly, any
 * other text is the reason for the loss. stop() and a failed write both wake the thread through
 * the shared receive event, after recording why.
 */
#include "transport/usb/UsbReceiver.h"

#include <fmt/format.h>
#include <kestlib.h>

#include <algorithm>
#include <cstring>

#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/ThreadName.h"
#include "base/ViewInterface.h"
#include "transport/LinkContext.h"
#include "transport/usb/UsbConnection.h"
#include "transport/usb/UsbDeviceFinder.h"

namespace ServerModel {

UsbReceiver::UsbReceiver(LinkContext& context, std::shared_ptr<D2xxDriver> driver,
                         std::shared_ptr<D2xxDevice> device, std::size_t bufferSize)
    : context_(context),
      driver_(std::move(driver)),
      device_(std::move(device)),
      rxEvent_(std::make_shared<KestLib::AutoResetEvent>()),
      splitter_(context.protocol()),
      bufferSize_(bufferSize) {}

UsbReceiver::~UsbReceiver() {
    stop();
}

void UsbReceiver::start() {
    // Set before the thread exists; set afterwards, it could overwrite the false that a quickly
    // ending run() stores.
    running_ = true;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

bool UsbReceiver::isReceiveThread() const {
    return thread_.get_id() == std::this_thread::get_id();
}

void UsbReceiver::stop() {
    // The request comes before the event, so the woken thread already sees it in keepGoing(). In
    // the other order it could check too early and go back to sleep.
    thread_.request_stop();
    rxEvent_->set();
    if (!isReceiveThread()) join();
}

void UsbReceiver::join() {
    if (thread_.joinable() && !isReceiveThread()) thread_.join();
}

bool UsbReceiver::keepGoing(const std::stop_token& stop) const {
    return context_.sessionStarted.load() && !stop.stop_requested() && !connection_->givenUp();
}

void UsbReceiver::run(std::stop_token stop) {
    KestLib::setCurrentThreadName(fmt::format("USB Receive {}", KestLib::currentThreadId()));
    KestLib::KestLogger::setThreadWaitsForOutputs(false);  // never waits on the disk
    // Keeps the first device alive, so the pointer comparison at the end still holds after
    // reopen() has replaced device_.
    const std::shared_ptr<D2xxDevice> opened = device_;
    for (;;) {
        const std::string lost = serve(stop);
        if (lost.empty() || stop.stop_requested() || !context_.sessionStarted.load()) break;
        // A loop that ends while the session goes on has lost the link.
        context_.linkLost(connection_, lost);
        if (!context_.takeLinkBack.load()) break;
        context_.removeConnection();  // the lost bridge; the one found again counts anew
        if (!reopen(stop)) break;
    }
    running_ = false;
    // A bridge opened here again is closed here; the session closes the one it opened.
    if (device_ != opened) device_->Close();
}

std::string UsbReceiver::serve(const std::stop_token& stop) {
    try {
        setUp();
    } catch (...) {
        // The empty result makes run() end without reporting a loss or looking for the bridge
        // again.
        onSetUpFailure(std::current_exception());
        return "";
    }
    try {
        return receiveLoop(stop);
    } catch (...) {
        onLoopFailure(std::current_exception());
        return "USB Receive Thread Exception: " + KestLib::failureMessage(std::current_exception());
    }
}

bool UsbReceiver::reopen(const std::stop_token& stop) {
    KestLib::Logger& log = context_.logger();
    device_->Close();
    log.info("Looking for the ENS USB bridge again every {} ms", REOPEN_PERIOD.count());
    for (;;) {
        // A signal left over from before only makes the first search start sooner.
        rxEvent_->waitMs(static_cast<int>(REOPEN_PERIOD.count()));  // stop() sets it
        if (stop.stop_requested() || !context_.sessionStarted.load()) return false;
        if (std::shared_ptr<D2xxDevice> device = UsbDeviceFinder(*driver_, context_, true).open()) {
            log.info("The ENS USB bridge is back");
            device_ = std::move(device);
            return true;
        }
    }
}

void UsbReceiver::setUp() {
    KestLib::Logger& log = context_.logger();
    ViewInterface& view = context_.view();
    // Sharing the receive event lets a write that gives up wake this thread from its sleep.
    connection_ = std::make_shared<UsbConnection>(device_, rxEvent_);
    context_.setKestConnection(connection_);
    context_.addConnection();
    buffer_.assign(bufferSize_, 0);
    // An incomplete transaction from a lost bridge must not be joined to the first bytes of the
    // new one.
    carry_ = 0;

    device_->SetUSBParameters(RECEIVE_BUFFER_SIZE, RECEIVE_BUFFER_SIZE);  // status ignored
    if (const FT_STATUS s = device_->SetFlowControl(FT_FLOW_RTS_CTS, 0x11, 0x13); s != FT_OK) {
        log.warn("Failed to set USB flow control (error {})", ftStatusName(s));
    }
    // The second value is the write time-out: a write the driver has not taken whole within 25 ms
    // makes UsbConnection give the link up.
    if (const FT_STATUS s = device_->SetTimeouts(25, 25); s != FT_OK) {
        log.warn("Failed to set USB read/write timeouts (error {})", ftStatusName(s));
    }
    if (const FT_STATUS s = device_->SetLatencyTimer(2); s != FT_OK) {
        log.warn("Failed to set USB latency timeout (error {})", ftStatusName(s));
    }
    // Done before the handshake starts, because a later purge could discard its replies.
    if (const FT_STATUS s = device_->Purge(FT_PURGE_RX | FT_PURGE_TX); s != FT_OK) {
        log.warn("Failed to purge USB Tx/Rx buffers (error {})", ftStatusName(s));
    }
    // Without the notification the thread could never wake for arriving bytes.
    if (const FT_STATUS s = device_->SetEventNotification(FT_EVENT_RXCHAR, rxEvent_); s != FT_OK) {
        throw KestLib::KestError(
            fmt::format("Failed to set USB event notification (error {})", ftStatusName(s)));
    }
    context_.protocol().startTransactionManager();
    view.writeOutput("Constructing the TrustManager...");
    context_.host().startHandshake();
    view.updateMode("Command", false);
    view.writeOutput("USB connection: BeginReceive");
}

bool UsbReceiver::driverError(const char* what, FT_STATUS status, int* counter) {
    context_.logger().warn("{} (error {})", what, ftStatusName(status));
    lastDriverError_ = fmt::format("{}, error {}", what, ftStatusName(status));
    device_->ResetPort();
    if (counter == nullptr) return false;
    // The old count is compared with 20: errors 1 to 21 compare 0 to 20 and go on, the 22nd
    // compares 21 and ends the loop, leaving the counter at 22.
    return (*counter)++ > TOLERATED_DRIVER_ERRORS - 1;
}

std::string UsbReceiver::receiveLoop(const std::stop_token& stop) {
    static constexpr const char* kAvailableFailed = "Failed to read bytes available";
    static constexpr const char* kReadFailed = "Failed to read bytes from USB";
    KestLib::Logger& log = context_.logger();
    int errors = 0;
    for (;;) {
        std::uint32_t waiting = 0;
        FT_STATUS status = device_->GetQueueStatus(waiting);
        // Checked before the status, so a call that failed because the session is ending is not
        // counted as a driver error.
        if (!keepGoing(stop)) break;
        if (status != FT_OK) {
            if (driverError(kAvailableFailed, status, &errors)) break;
            continue;
        }
        if (waiting == 0) {
            // Bytes that arrive between the count and this wait leave the event set, so the wait
            // returns at once.
            rxEvent_->wait();
            if (!keepGoing(stop)) break;
        }
        connection_->stats().totalmsgs.fetch_add(1);
        // The first count may date from before the sleep, so it is taken again.
        status = device_->GetQueueStatus(waiting);
        if (status != FT_OK) {
            driverError(kAvailableFailed, status, nullptr);  // not counted
            continue;
        }
        if (waiting == 0) continue;  // woken without bytes
        if (carry_ >= buffer_.size()) {
            // Only an incomplete transaction as long as the whole buffer gets here.
            log.error("USB PURGE CALLED HERE (NOT A GOOD THING!!)");
            device_->Purge(FT_PURGE_RX | FT_PURGE_TX);
            carry_ = 0;
            continue;
        }
        // Read only what fits after the carry-over; the rest stays queued in the
        // driver for the next turn, so no byte is dropped.
        const std::size_t room = buffer_.size() - carry_;
        // With a 512000-byte buffer, 100000 bytes carried over and 500000 waiting, 412000 are read
        // and 88000 stay queued. The next turn finds them and does not sleep.
        const std::size_t wanted = std::min<std::size_t>(waiting, room);
        std::uint32_t got = 0;
        status = device_->Read(std::span(buffer_.data() + carry_, wanted), got);
        if (status != FT_OK) {
            if (driverError(kReadFailed, status, &errors)) break;
            continue;
        }
        // Capping got keeps valid within the buffer. A read that returns nothing still passes the
        // carried bytes to the splitter again.
        const std::size_t valid = carry_ + std::min<std::size_t>(got, wanted);
        carry_ = 0;
        if (valid == 0) continue;
        const std::size_t leftover = splitter_.splitKeepingRest(std::span(buffer_.data(), valid));
        if (leftover > 0) log.warn("Falling behind... USB bytes available: {}", leftover);
        // The next read lands right after these bytes, so the rest must lie at the start of the
        // buffer.
        carry_ = leftover;
    }
    // A write that gave up takes precedence over the driver error count as the reason reported.
    if (connection_->givenUp()) return connection_->writeFailure();
    if (errors > TOLERATED_DRIVER_ERRORS) {
        log.error("USB Receive Thread ending after {} driver errors!!", errors);
        return fmt::format("the USB driver failed {} times ({})", errors, lastDriverError_);
    }
    return "";
}

void UsbReceiver::onLoopFailure(const std::exception_ptr& failure) {
    // Runs on the receive thread, where an exception leaving run() would terminate the process, so
    // standard exceptions are logged here instead.
    try {
        ViewInterface& view = context_.view();
        view.writeOutput("USB exception... ");
        context_.logger().error("USB Receive Thread Exception!! {}",
                                KestLib::describeFailure(failure));
        // Cycling the port needs the open handle, so it comes before Close.
        device_->CyclePort();
        device_->Close();
        driver_->Reload(KEST_USB_VENDOR_ID, KEST_USB_PRODUCT_ID);
        context_.clearKestConnection(connection_.get());
        view.displayMessageBox("USB Exception", KestLib::failureMessage(failure), true);
        context_.host().setSessionStartedErrorCode(SESSION_USB_EXCEPTION_INSIDE_LOOP);
    } catch (const std::exception& e) {
        context_.logger().error("USB Receive Thread failure handling failed: {}", e.what());
    }
}

// Unlike onLoopFailure(), this neither closes the device nor clears the connection; it shows the
// failure and sets the error code.
void UsbReceiver::onSetUpFailure(const std::exception_ptr& failure) {
    try {
        ViewInterface& view = context_.view();
        view.displayMessageBox("USB Exception", KestLib::failureMessage(failure), true);
        view.writeOutput("USB exception...");
        context_.logger().error("USB Receive Thread Exception!! {}",
                                KestLib::describeFailure(failure));
        context_.host().setSessionStartedErrorCode(SESSION_USB_EXCEPTION_OUTSIDE_LOOP);
    } catch (const std::exception& e) {
        context_.logger().error("USB Receive Thread failure handling failed: {}", e.what());
    }
}

}  // namespace ServerModel
