#include "engineering/SerialPortDevice.h"

#include "base/KestLogger.h"
#include "base/Text.h"
#include "kestlib_codes.h"

namespace ServerModel {
namespace {
KestLib::Logger& log() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("KestLib.SerialPortDevice");
    return l;
}
}  // namespace

SerialPortDevice::SerialPortDevice(SerialPortService& ports) : ports_(ports) {}

SerialPortDevice::~SerialPortDevice() {
    std::lock_guard lock(mutex_);
    if (port_) releaseLocked();
}

bool SerialPortDevice::isOpen() const {
    std::lock_guard lock(mutex_);
    return port_ != nullptr;
}

int SerialPortDevice::setPort(std::string& portNameToOpen) {
    std::lock_guard lock(mutex_);
    const auto names = ports_.portNames();
    if (portNameToOpen.empty() || portNameToOpen == "Closed") {
        for (std::size_t i = 0; i < names.size(); ++i)
            log().debug("portNames[{}] = {}", i, names[i]);
        portNameToOpen = names.empty() ? std::string() : names.back();
    }
    // A port left open would keep its lines as they are: let it go properly.
    if (port_) releaseLocked();
    log().debug("Creating new SerialPort object, portName = {}", portNameToOpen);
    std::error_code failure;
    std::unique_ptr<SerialPort> port = ports_.open(portNameToOpen, failure);
    if (!port) {
        log().error("Creating new SerialPort object, exception = {}: {}",
                    portNameToOpen.empty() ? "(no serial port)" : portNameToOpen,
                    failure.message());
        portNameToOpen = "Error";
        return SERIAL_PORT_NAME_NOT_USABLE;
    }
    port_ = std::move(port);
    everOpened_ = true;
    return METHOD_SUCCESS;
}

int SerialPortDevice::releasePort() {
    std::lock_guard lock(mutex_);
    if (!everOpened_) {
        log().error(
            "The Serial port was never enabled and opened successfully, so cannot close it here.");
        return SERIAL_PORT_CANNOT_CLOSE;
    }
    if (!port_) {
        log().debug("The Serial port is already released, nothing to close.");
        return METHOD_SUCCESS;
    }
    return releaseLocked();
}

int SerialPortDevice::releaseLocked() {
    log().debug("Reseting both RTS and DTR to low here.");
    std::error_code failure = port_->setDtr(false);
    // A device without modem lines (a pseudo-terminal) has nothing to reset.
    if (isNoModemLines(failure)) failure.clear();
    std::error_code rts = port_->setRts(false);
    if (isNoModemLines(rts)) rts.clear();
    if (!failure) failure = rts;
    log().debug("Releasing SerialPort object, closing portName = {}", port_->name());
    const std::error_code closed = port_->close();
    if (!failure) failure = closed;
    port_.reset();
    if (failure) {
        log().error("Closing port, exception = {}", failure.message());
        return SERIAL_PORT_CLOSE_ERROR;
    }
    return METHOD_SUCCESS;
}

int SerialPortDevice::triggerDTR(bool triggerValue) {
    return trigger(Line::Dtr, triggerValue);
}

int SerialPortDevice::triggerRTS(bool triggerValue) {
    return trigger(Line::Rts, triggerValue);
}

int SerialPortDevice::trigger(Line line, bool value) {
    const char* property = line == Line::Dtr ? "DtrEnable" : "RtsEnable";
    log().error("Calling this.port.{} with {} triggerValue", property, KestLib::boolText(value));
    std::lock_guard lock(mutex_);
    if (!port_) {
        log().error("No serial port is open, {} not changed.", line == Line::Dtr ? "DTR" : "RTS");
        return SERIAL_PORT_OBJECT_NOT_CREATED;
    }
    const std::error_code failure = line == Line::Dtr ? port_->setDtr(value) : port_->setRts(value);
    if (failure) {
        log().error("Setting {} on {} failed: {}", line == Line::Dtr ? "DTR" : "RTS", port_->name(),
                    failure.message());
        return METHOD_EXECUTION_EXCEPTION;
    }
    return METHOD_SUCCESS;
}

}  // namespace ServerModel
