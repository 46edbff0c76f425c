#pragma once
// SessionManager owns the one link between the library and the ENS: the USB
// bridge (UsbDeviceFinder, UsbReceiver) or a TCP connection that the ENS opens
// to the library's listening socket (WifiServer). The command manager writes
// through the current connection record (LinkProvider::currentLink); received
// transactions go to ProtocolPort::processTransaction on the link's receive
// thread. Details, backends and settings: docs/transport.md.
//
// Threads: startSession, stopSession and the setters run on the API thread.
// The USB receive thread or the socket io thread owns the receive side of the
// session. stopSession ends that thread and waits for it before it returns, so
// a stopped session leaves no thread of its own behind, and a new session never
// has a second reader on the same device.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/Link.h"
#include "transport/LinkContext.h"
#include "transport/SessionHost.h"
#include "transport/usb/D2xxDriver.h"

namespace ServerModel {

class UsbReceiver;
class WifiServer;

class SessionManager final : public LinkProvider {
  public:
    static constexpr std::size_t RECEIVE_BUFFER_SIZE = 512000;
    static constexpr int DRIVER_BUFFER_SIZE = 2560000;
    static constexpr int DEFAULT_SERVER_PORT = 49998;

    // `driver` is the USB backend; by default the one KEST_USB_BACKEND names.
    SessionManager(SessionHost& host, ProtocolPort& protocol,
                   std::shared_ptr<D2xxDriver> driver = makeD2xxDriverFromEnvironment());
    ~SessionManager() override;
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // USB: opens the bridge and starts the USB receive thread; 0, or
    // SESSION_USB_DEVICE_NOT_FOUND_ERROR. WiFi: sets up the listening socket and
    // starts accepting; 0 whether or not that succeeded. Whatever is left of an
    // earlier session that was not stopped is ended first.
    int startSession(bool useUsb);
    // Closes the link, zeroes the connection count, clears sessionStarted and
    // the stimulation-in-progress flag. Returns 0.
    int stopSession();

    // The current connection record, or nullptr.
    std::shared_ptr<Link> getKestConnection() const { return context_.kestConnection(); }
    std::shared_ptr<Link> currentLink() override { return getKestConnection(); }

    bool isSessionStarted() const { return context_.sessionStarted.load(); }
    bool isConfirmedSessionStarted() const { return confirmedSessionStarted_.load(); }
    // Signals the session-start event when confirmed or allowUnblock.
    void setConfirmedSessionStarted(bool confirmed, bool allowUnblock = false);
    bool isUsbConnection() const { return usbConnection_.load(); }
    // A WiFi session's listening socket is open (its set-up succeeded).
    bool isListening() const;
    // True when the last WiFi start could not open its listening socket.
    bool wifiSetUpFailed() const { return wifiSetUpFailed_.load(); }
    // Why it could not: "cannot listen on 0.0.0.0:49998: bind: Address already in use".
    std::string wifiSetUpFailure() const;
    // Where the last WiFi start listened: "127.0.0.1:49998", or
    // "every address of this host (0.0.0.0):49998"; "" before any.
    std::string listeningOn() const;
    int connectionCount() const { return context_.connectionCount(); }

    // TCP port of the next WiFi session (0: the system chooses); after a set-up
    // it holds the port actually bound.
    int ServerSocketPortNumber() const { return serverPortNum_.load(); }
    void ServerSocketPortNumber(int port) { serverPortNum_.store(port); }
    // IPv4 address the WiFi server listens on; empty (the default) means every
    // address of the host. Initially $KEST_WIFI_LISTEN_ADDRESS when set.
    std::string listenAddress() const;
    void setListenAddress(std::string address);
    // For a session with the emulator this host runs: unless a listen address
    // was chosen (above), the next WiFi starts listen on 127.0.0.1 only, since
    // the first peer to connect is served as the ENS and a device on the
    // network must not be taken for the emulator.
    void setLocalPeerOnly(bool on) { localPeerOnly_.store(on); }

    // Whether a link lost while the session goes on is taken back when the ENS
    // connects again (WiFi) or its bridge reappears (USB); see LinkContext.
    // Set before the session starts (the application: [KestLibSettings]
    // ResumeSensingAfterLinkLoss).
    void setTakeLinkBack(bool on) { context_.takeLinkBack.store(on); }
    bool takesLinkBack() const { return context_.takeLinkBack.load(); }

    // Set by a host that wants the next link's handshake to be the certificate
    // exchange (CERTIFICATE_BASED); off: the versions request only (DEVELOPMENT).
    // Read at each link-up. The application sets it from the settings key
    // [KestLibSettings] SecureConnection at each session start (docs/settings.md).
    std::atomic<bool> secureConnection{false};

    // Waits until the USB receive thread of the session has ended (it ends by
    // itself after too many driver errors or a failure, else at stopSession).
    void joinUsbReceiveThread();
    // Bytes of the USB receive buffer; other values are for tests.
    void setUsbReceiveBufferSize(std::size_t bytes) { usbBufferSize_ = bytes; }

  private:
    bool usbReceiverExists();
    void endUsbReceiver();
    void endWifiServer();
    void reapRetired();

    LinkContext context_;
    std::shared_ptr<D2xxDriver> driver_;
    std::atomic<bool> confirmedSessionStarted_{false};
    std::atomic<bool> usbConnection_{false};
    std::atomic<bool> wifiSetUpFailed_{false};
    std::atomic<int> serverPortNum_{DEFAULT_SERVER_PORT};
    mutable std::mutex settingsMutex_;
    std::string listenAddress_;
    bool listenAddressChosen_ = false;
    std::atomic<bool> localPeerOnly_{false};
    std::string wifiSetUpFailure_;
    std::string listeningOn_;
    std::size_t usbBufferSize_ = RECEIVE_BUFFER_SIZE;

    // Guards the members below; never held while a thread is waited for.
    mutable std::mutex linksMutex_;
    std::shared_ptr<D2xxDevice> usbDevice_;
    std::shared_ptr<UsbReceiver> usbReceiver_;
    std::shared_ptr<WifiServer> wifiServer_;
    // Ended from their own thread (a stop called inside a receive callback):
    // waited for at the next start or at destruction.
    std::vector<std::shared_ptr<UsbReceiver>> retiredReceivers_;
    std::vector<std::shared_ptr<WifiServer>> retiredServers_;
};

}  // namespace ServerModel
