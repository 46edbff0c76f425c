/*
 * Starts and stops the one link of a session, over USB or WiFi, and answers queries about it. A
 * start first ends what an earlier one left, then builds the new link and stores it in the
 * members; a stop moves it out of the members and ends it. linksMutex_ guards the link pointers
 * and settingsMutex_ the strings; neither is held while a link is being ended. A link ended from
 * its own thread is parked in a retired list, which the next start or the destructor works off.
 */
#include "transport/SessionManager.h"

#include <kestlib.h>

#include <cstdlib>

#include "base/KestLogger.h"
#include "transport/usb/UsbDeviceFinder.h"
#include "transport/usb/UsbReceiver.h"
#include "transport/wifi/WifiServer.h"

namespace ServerModel {

SessionManager::SessionManager(SessionHost& host, ProtocolPort& protocol,
                               std::shared_ptr<D2xxDriver> driver)
    : context_(host, protocol), driver_(std::move(driver)) {
    if (const char* address = std::getenv("KEST_WIFI_LISTEN_ADDRESS")) {
        listenAddress_ = address;
        listenAddressChosen_ = true;
    }
}

// reapRetired comes last because either call before it may add to the retired lists.
SessionManager::~SessionManager() {
    endWifiServer();
    endUsbReceiver();
    reapRetired();
}

std::string SessionManager::listenAddress() const {
    std::lock_guard lock(settingsMutex_);
    return listenAddress_;
}

void SessionManager::setListenAddress(std::string address) {
    std::lock_guard lock(settingsMutex_);
    listenAddress_ = std::move(address);
    listenAddressChosen_ = true;
}

bool SessionManager::isListening() const {
    std::lock_guard lock(linksMutex_);
    return wifiServer_ && wifiServer_->isListening();
}

// The flag is stored before the signal, so a caller woken by it reads the new value. With both
// arguments false nothing is signalled and a waiting caller goes on waiting.
void SessionManager::setConfirmedSessionStarted(bool confirmed, bool allowUnblock) {
    confirmedSessionStarted_ = confirmed;
    if (confirmed || allowUnblock) context_.host().signalSessionStarted();
}

int SessionManager::startSession(bool useUsb) {
    reapRetired();
    // One link per session: what is left of a start that was not stopped (a
    // listening socket that saw no client, a USB reader) ends first, so there is
    // never a second reader on a device nor a second way in.
    endWifiServer();
    if (isUsbConnection() || usbReceiverExists()) {
        endUsbReceiver();
        usbConnection_ = false;
    }
    if (useUsb) {
        std::shared_ptr<D2xxDevice> device = UsbDeviceFinder(*driver_, context_).open();
        if (!device) return SESSION_USB_DEVICE_NOT_FOUND_ERROR;
        auto receiver = std::make_shared<UsbReceiver>(context_, driver_, device, usbBufferSize_);
        {
            std::lock_guard lock(linksMutex_);
            usbDevice_ = device;
            usbReceiver_ = receiver;
        }
        usbConnection_ = true;  // before the thread starts: its handshake asks for it
        receiver->start();
        return 0;
    }
    auto server = std::make_shared<WifiServer>(context_);
    int port = serverPortNum_.load();
    std::string address;
    {
        std::lock_guard lock(settingsMutex_);
        address = localPeerOnly_.load() && !listenAddressChosen_ ? "127.0.0.1" : listenAddress_;
    }
    const bool listening = server->setUp(address, port);
    wifiSetUpFailed_ = !listening;
    {
        std::lock_guard lock(settingsMutex_);
        wifiSetUpFailure_ = listening ? std::string() : server->setUpFailure();
        listeningOn_ =
            (address.empty() ? std::string("every address of this host (0.0.0.0)") : address) +
            ":" + std::to_string(port);
    }
    if (listening) {
        // port now holds the number actually bound, so a request for 0 is replaced by a real port
        // here. After a failed set-up the requested value stays for the next start.
        serverPortNum_ = port;
        server->startAccepting();
    }
    std::lock_guard lock(linksMutex_);
    // Stored even when the set-up failed: the caller still gets 0 and learns of the failure from
    // wifiSetUpFailed(), and stopSession finds a server to end.
    wifiServer_ = std::move(server);
    return 0;
}

std::string SessionManager::listeningOn() const {
    std::lock_guard lock(settingsMutex_);
    return listeningOn_;
}

std::string SessionManager::wifiSetUpFailure() const {
    std::lock_guard lock(settingsMutex_);
    return wifiSetUpFailure_;
}

int SessionManager::stopSession() {
    KestLib::Logger& log = context_.logger();
    log.info("stopSession() method called, WiFi connections count = {}",
             context_.connectionCount());
    bool wifi;
    bool usb;
    {
        // Only the presence of each link is read under the lock. endWifiServer and endUsbReceiver
        // take the same non-recursive mutex, so calling them inside this block would deadlock.
        std::lock_guard lock(linksMutex_);
        wifi = wifiServer_ != nullptr;
        usb = usbDevice_ != nullptr;
    }
    if (wifi) {
        log.info("stopSession():  closing WiFi connection");
        endWifiServer();
        log.info("stopSession():  WiFi connections count = {}", context_.connectionCount());
    }
    if (usb) {
        endUsbReceiver();
        usbConnection_ = false;
    }
    context_.resetConnectionCount();
    context_.sessionStarted = false;
    context_.protocol().setStimInProgress(false);
    return 0;
}

bool SessionManager::usbReceiverExists() {
    std::lock_guard lock(linksMutex_);
    return usbReceiver_ != nullptr || usbDevice_ != nullptr;
}

void SessionManager::joinUsbReceiveThread() {
    std::shared_ptr<UsbReceiver> receiver;
    {
        std::lock_guard lock(linksMutex_);
        receiver = usbReceiver_;
    }
    if (receiver) receiver->join();
}

void SessionManager::endUsbReceiver() {
    std::shared_ptr<UsbReceiver> receiver;
    std::shared_ptr<D2xxDevice> device;
    {
        std::lock_guard lock(linksMutex_);
        // Moving the pointers out under the lock means that of two concurrent callers only one
        // ends the link; the other finds null and does nothing.
        receiver = std::move(usbReceiver_);
        device = std::move(usbDevice_);
    }
    // The thread ends before the device closes, so it never reads a closed handle.
    if (receiver) {
        receiver->stop();
        // A thread cannot join itself, so when the stop comes from the receive thread this
        // reference keeps the receiver alive until another thread can wait for it.
        if (receiver->isReceiveThread()) {
            std::lock_guard lock(linksMutex_);
            retiredReceivers_.push_back(receiver);
        }
    }
    if (device) device->Close();
}

void SessionManager::endWifiServer() {
    std::shared_ptr<WifiServer> server;
    {
        std::lock_guard lock(linksMutex_);
        server = std::move(wifiServer_);
    }
    if (!server) return;
    server->stop();
    if (server->isIoThread()) {
        std::lock_guard lock(linksMutex_);
        retiredServers_.push_back(server);
    }
}

void SessionManager::reapRetired() {
    std::vector<std::shared_ptr<UsbReceiver>> receivers;
    std::vector<std::shared_ptr<WifiServer>> servers;
    {
        std::lock_guard lock(linksMutex_);
        receivers.swap(retiredReceivers_);
        servers.swap(retiredServers_);
    }
    std::vector<std::shared_ptr<UsbReceiver>> keepReceivers;
    std::vector<std::shared_ptr<WifiServer>> keepServers;
    for (auto& r : receivers) {
        // An entry whose own thread is running this call goes back to the list, since releasing it
        // here would make the thread wait for itself.
        if (r->isReceiveThread()) keepReceivers.push_back(std::move(r));
    }
    for (auto& s : servers) {
        if (s->isIoThread()) keepServers.push_back(std::move(s));
    }
    receivers.clear();  // joins the others
    servers.clear();
    if (keepReceivers.empty() && keepServers.empty()) return;
    std::lock_guard lock(linksMutex_);
    for (auto& r : keepReceivers) retiredReceivers_.push_back(std::move(r));
    for (auto& s : keepServers) retiredServers_.push_back(std::move(s));
}

}  // namespace ServerModel
