/*
 * Acts as the USB driver for tests: it lists the devices a test has added and opens them by serial
 * number as in-memory devices. The driver and the devices it opens draw their statuses from one
 * script. The write handler is handed over at opening, so it has to be set before OpenEx; a later
 * one reaches only devices opened after it. One mutex guards the list, the handler and the last
 * opened device.
 */
#include "support/FakeD2xxDriver.h"

namespace ServerModel {

FakeD2xxDriver::FakeD2xxDriver() : script_(std::make_shared<FtCallScript>()) {}

FtDeviceInfo FakeD2xxDriver::kestBridge(const std::string& serial) {
    FtDeviceInfo info;
    info.type = FT_DEVICE_232R;
    info.id = KEST_USB_DEVICE_ID;
    FtDeviceInfo::setField(info.serialNumber, serial);
    FtDeviceInfo::setField(info.description, KEST_USB_DESCRIPTION);
    return info;
}

void FakeD2xxDriver::addDevice(const FtDeviceInfo& info) {
    std::lock_guard lock(mutex_);
    devices_.push_back(info);
}

void FakeD2xxDriver::onWrite(FakeD2xxDevice::WriteHandler handler) {
    std::lock_guard lock(mutex_);
    onWrite_ = std::move(handler);
}

std::shared_ptr<FakeD2xxDevice> FakeD2xxDriver::lastOpened() const {
    std::lock_guard lock(mutex_);
    return lastOpened_;
}

FT_STATUS FakeD2xxDriver::CreateDeviceInfoList(std::uint32_t& numDevs) {
    numDevs = 0;
    if (const FT_STATUS s = script_->next(FtCall::CreateDeviceInfoList); s != FT_OK) return s;
    std::lock_guard lock(mutex_);
    numDevs = static_cast<std::uint32_t>(devices_.size());
    return FT_OK;
}

FT_STATUS FakeD2xxDriver::GetDeviceInfoDetail(std::uint32_t index, FtDeviceInfo& info) {
    if (const FT_STATUS s = script_->next(FtCall::GetDeviceInfoDetail); s != FT_OK) return s;
    std::lock_guard lock(mutex_);
    if (index >= devices_.size()) return FT_DEVICE_NOT_FOUND;
    info = devices_[index];
    return FT_OK;
}

FT_STATUS FakeD2xxDriver::GetLibraryVersion(std::uint32_t& version) {
    // Set even when the script makes the call fail.
    version = 0x00030215;
    return script_->next(FtCall::GetLibraryVersion);
}

FT_STATUS FakeD2xxDriver::OpenEx(const std::string& serialNumber, std::uint32_t flags,
                                 std::shared_ptr<D2xxDevice>& device) {
    // Emptied first, so that no failure leaves the caller with an old device.
    device.reset();
    if (const FT_STATUS s = script_->next(FtCall::OpenEx); s != FT_OK) return s;
    if (flags != FT_OPEN_BY_SERIAL_NUMBER) return FT_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    for (const FtDeviceInfo& info : devices_) {
        // With duplicate serial numbers the first one added is opened.
        if (info.serial() != serialNumber) continue;
        // The driver stays a shared owner until the next successful open, so a test can still read
        // the written bytes after the code that opened the device has let go of it.
        lastOpened_ = std::make_shared<FakeD2xxDevice>(script_, onWrite_);
        device = lastOpened_;
        return FT_OK;
    }
    return FT_DEVICE_NOT_FOUND;
}

FT_STATUS FakeD2xxDriver::Reload(std::uint16_t, std::uint16_t) {
    return script_->next(FtCall::Reload);
}

}  // namespace ServerModel
