#pragma once
// The device's SPI flash as far as the host reaches it: the 196-byte trim table
// (subsector 0x1FFE), items addressed by a selector (item word, 0, byte count;
// subject ID 0x1FF9, SSID 0x1FFF, others as the host writes them), the fault
// list, and the write-enable latch. Content survives a power-on reset; the
// write-enable latch does not.
//
// Writing needs the latch (SPI_FLASH_WRITE_ENABLE 1), the trim table also the
// master test mode; SPI_FLASH_READ_TRIMS needs the master test mode.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DeviceConfig.h"
#include "SimTypes.h"

namespace kestsim {

class FlashStore {
  public:
    static constexpr std::size_t kTrimSize = 196;
    static constexpr std::uint16_t kTrimSubsector = 0x1FFE;
    static constexpr std::uint32_t kSubjectIdItem = 0x1FF9;
    static constexpr std::uint32_t kSsidItem = 0x1FFF;
    static constexpr std::size_t kItemSize = 32;

    explicit FlashStore(const DeviceConfig& config);

    Reply handle(const Request& request, bool testMode);
    void powerOnReset() { writeEnabled_ = false; }

    bool writeEnabled() const { return writeEnabled_; }
    bool faultDetected() const { return !faults_.empty(); }
    // Flash status byte of the status block: trim table version / CRC errors.
    std::uint8_t statusByte() const;
    const std::vector<std::uint8_t>& trims() const { return trims_; }
    const std::map<std::uint32_t, Bytes>& items() const { return items_; }
    const std::vector<std::uint32_t>& faults() const { return faults_; }
    void addFault(std::uint32_t word);
    // An item's bytes (count bytes, erased ones read 0xFF).
    Bytes item(std::uint32_t id, std::size_t count = kItemSize) const;
    std::uint32_t erasures() const { return erasures_; }

    // The 32-byte item form of a text: 0xFF, overwritten by the text's bytes and,
    // when shorter than 32, one 0 byte.
    static Bytes textItem(const std::string& text);
    static std::vector<std::uint8_t> defaultTrims(const DeviceConfig& config);

  private:
    void eraseSubsector(std::uint32_t subsector);
    bool writeEnabled_ = false;
    bool trimsLoaded_ = true;
    std::vector<std::uint8_t> trims_;
    std::map<std::uint32_t, Bytes> items_;
    std::vector<std::uint32_t> faults_;
    std::uint32_t erasures_ = 0;
};

}  // namespace kestsim
