#pragma once
// The in-memory USB backend for tests: a device list the test fills, scripted
// statuses for every call (FtCallScript) and devices whose received bytes the
// test injects (FakeD2xxDevice).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/FakeD2xxDevice.h"

namespace ServerModel {

class FakeD2xxDriver final : public D2xxDriver {
  public:
    FakeD2xxDriver();

    // The FT245R identity with this serial number.
    static FtDeviceInfo kestBridge(const std::string& serial);
    void addDevice(const FtDeviceInfo& info);
    FtCallScript& script() { return *script_; }
    // Runs on the writer's thread for every write to a device of this driver.
    // Set it before the device is opened.
    void onWrite(FakeD2xxDevice::WriteHandler handler);

    // The device opened last, or nullptr.
    std::shared_ptr<FakeD2xxDevice> lastOpened() const;

    std::string backendName() const override { return "fake"; }
    FT_STATUS CreateDeviceInfoList(std::uint32_t& numDevs) override;
    FT_STATUS GetDeviceInfoDetail(std::uint32_t index, FtDeviceInfo& info) override;
    FT_STATUS GetLibraryVersion(std::uint32_t& version) override;
    FT_STATUS OpenEx(const std::string& serialNumber, std::uint32_t flags,
                     std::shared_ptr<D2xxDevice>& device) override;
    FT_STATUS Reload(std::uint16_t vendorId, std::uint16_t productId) override;

  private:
    std::shared_ptr<FtCallScript> script_;
    mutable std::mutex mutex_;
    std::vector<FtDeviceInfo> devices_;
    FakeD2xxDevice::WriteHandler onWrite_;
    std::shared_ptr<FakeD2xxDevice> lastOpened_;
};

}  // namespace ServerModel
