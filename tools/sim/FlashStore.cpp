/*
 * Emulates the device's flash: items stored by id, a trim table, a list of fault words and the
 * write-enable flag that guards changes. handle() takes one request, checks its payload and the
 * required mode, and returns either data or a specific error code. Items, erases and trim writes
 * need write-enable to be set first; the trim table can be read or written only in test mode. A
 * new trim table counts as loaded only after a separate init command, and statusByte() reports
 * that state.
 */
#include "FlashStore.h"

#include <algorithm>
#include <optional>

#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"

namespace kestsim {

using namespace KestLib;
using namespace KestLib::COM_PROC;

namespace {
// Bounds both subsector numbers and item ids. Sectors hold 16 subsectors, so the last sector is
// 8191 / 16 = 511, covering 8176 to 8191.
constexpr std::uint32_t kLastSubsector = 0x1FFF;
constexpr std::size_t kLargestItem = 256;

// The size is tested first so that the two reads stay inside the table. An erased table, all 0xFF,
// fails the version test.
bool trimVersionOk(const std::vector<std::uint8_t>& t) {
    return t.size() == FlashStore::kTrimSize && Wire::readU16(t.data()) == 1 &&
           Wire::readU16(t.data() + 2) == 3;
}

// Write-enable and erase commands take their number as u16 or u32.
std::optional<std::uint32_t> wordArg(std::span<const std::uint8_t> b) {
    if (b.size() == 2) return Wire::readU16(b.data());
    if (b.size() == 4) return Wire::readU32(b.data());
    return std::nullopt;
}
}  // namespace

// The rest of the item is 0xFF, like erased flash: "AB" becomes 'A', 'B', 0, then 0xFF. Text that
// fills the item is cut to size and has no terminating zero.
Bytes FlashStore::textItem(const std::string& text) {
    Bytes item(kItemSize, 0xFF);
    const std::size_t n = std::min(text.size(), kItemSize);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), item.begin());
    if (n < kItemSize) item[n] = 0;
    return item;
}

std::vector<std::uint8_t> FlashStore::defaultTrims(const DeviceConfig&) {
    std::vector<std::uint8_t> t(kTrimSize);
    Wire::writeU16(t.data(), 1);
    Wire::writeU16(t.data() + 2, 3);
    // A predictable ramp starting at 0x8C for byte 4 and wrapping at 256. The four bytes before it
    // must satisfy trimVersionOk().
    for (std::size_t i = 4; i < kTrimSize; ++i) t[i] = static_cast<std::uint8_t>(0x80 + i * 3);
    return t;
}

FlashStore::FlashStore(const DeviceConfig& config)
    : trims_(defaultTrims(config)), faults_(config.faultWords) {
    // Without a configured subject id the item is absent and reads back as all 0xFF.
    if (config.subjectId) items_[kSubjectIdItem] = textItem(*config.subjectId);
    items_[kSsidItem] = textItem(config.ssid);
}

// The two bits are independent: a table with a bad version that is also not loaded gives 2 + 4 =
// 6.
std::uint8_t FlashStore::statusByte() const {
    std::uint8_t b = 0;
    if (!trimVersionOk(trims_)) b |= 1u << 1;  // FLASH_TRIM_TABLE_VER_ERR_BIT
    if (!trimsLoaded_) b |= 1u << 2;           // FLASH_TRIM_CRC_ERR_BIT
    return b;
}

void FlashStore::addFault(std::uint32_t word) {
    // Words beyond 32 are discarded, the length at which the fault list is sent without an end
    // marker.
    if (faults_.size() < 32) faults_.push_back(word);
}

// Always returns count bytes: a longer item is cut, and a shorter or missing one is filled up with
// 0xFF.
Bytes FlashStore::item(std::uint32_t id, std::size_t count) const {
    Bytes out(count, 0xFF);
    if (const auto it = items_.find(id); it != items_.end()) {
        std::copy_n(it->second.begin(), std::min(count, it->second.size()), out.begin());
    }
    return out;
}

void FlashStore::eraseSubsector(std::uint32_t subsector) {
    ++erasures_;
    // The table keeps its size so that it can still be read. trimsLoaded_ is not touched, so only
    // the version bit in statusByte() changes.
    if (subsector == kTrimSubsector) trims_.assign(kTrimSize, 0xFF);
    items_.erase(subsector);
}

Reply FlashStore::handle(const Request& r, bool testMode) {
    const auto& b = r.payload;
    switch (r.subId) {
        case SPI_FLASH_WRITE_ENABLE: {
            const auto v = wordArg(b);
            if (!v || *v > 1) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            // The flag stays set through later writes and erases until a request with 0 clears it.
            writeEnabled_ = *v == 1;
            return Reply::ok();
        }
        case SPI_FLASH_ERASE_SUBSECTOR:
        case SPI_FLASH_ERASE_SECTOR: {
            const auto v = wordArg(b);
            if (!v) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            // Tested before the range, so a number that is too large also reports the missing
            // write-enable while the flag is off.
            if (!writeEnabled_) return Reply::fail(COM_ERR_FLASH_WRITE_EN_NOT_SET);
            if (r.subId == SPI_FLASH_ERASE_SUBSECTOR) {
                if (*v > kLastSubsector) return Reply::fail(COM_ERR_FLASH_ERASE_SS_FAILED);
                eraseSubsector(*v);
            } else {
                if (*v > kLastSubsector / 16) return Reply::fail(COM_ERR_FLASH_ERASE_SEC_FAILED);
                // Sector 2, for example, erases subsectors 32 to 47, each counted as an erasure.
                for (std::uint32_t s = *v * 16; s < *v * 16 + 16; ++s) eraseSubsector(s);
            }
            return Reply::ok();
        }
        case SPI_FLASH_READ:
        case SPI_FLASH_WRITE: {
            // Reads and writes share a 12-byte header: the item id, a word that must be 0, and the
            // byte count.
            if (b.size() < 12) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            const std::uint32_t id = Wire::readU32(b.data());
            const std::uint32_t count = Wire::readU32(b.data() + 8);
            if (id > kLastSubsector || Wire::readU32(b.data() + 4) != 0 || count == 0 ||
                count > kLargestItem) {
                return Reply::fail(r.subId == SPI_FLASH_READ ? COM_ERR_FLASH_RD_FAILED
                                                             : COM_ERR_FLASH_WR_FAILED);
            }
            if (r.subId == SPI_FLASH_READ) {
                if (b.size() != 12) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
                return Reply::ok(item(id, count));
            }
            // The data must match the count exactly: a write of 64 bytes has a payload of 76.
            if (b.size() != 12 + count) return Reply::fail(COM_ERR_FLASH_WR_FAILED);
            if (!writeEnabled_) return Reply::fail(COM_ERR_FLASH_WRITE_EN_NOT_SET);
            // Replaces the whole item without a prior erase; a shorter write leaves nothing of the
            // old tail.
            items_[id] = Bytes(b.begin() + 12, b.end());
            return Reply::ok();
        }
        case SPI_FLASH_WRITE_TRIMS: {
            if (!testMode) return Reply::fail(COM_ERR_NO_MASTER_EN_FOR_TEST);
            if (!writeEnabled_) return Reply::fail(COM_ERR_FLASH_WRITE_EN_NOT_SET);
            if (b.size() != 2 + kTrimSize || Wire::readU16(b.data()) != kTrimSize) {
                return Reply::fail(COM_ERR_TRIM_TABLE_LENGTH_ERROR);
            }
            std::vector<std::uint8_t> table(b.begin() + 2, b.end());
            // Checked on a copy, so a refused table leaves the current one in place.
            if (!trimVersionOk(table)) return Reply::fail(COM_ERR_TRIM_TABLE_VER_ERROR);
            trims_ = std::move(table);
            trimsLoaded_ = false;  // until SPI_FLASH_CALL_TRIM_INIT
            return Reply::ok();
        }
        case SPI_FLASH_CALL_TRIM_INIT:
            // The table was valid when written, but its subsector may have been erased since.
            if (!trimVersionOk(trims_)) return Reply::fail(COM_ERR_FLASH_TRIM_CRC_ERR);
            trimsLoaded_ = true;
            return Reply::ok();
        case SPI_FLASH_READ_TRIMS:
            if (!b.empty() && b.size() != 4) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            if (!testMode) return Reply::fail(COM_ERR_NO_MASTER_EN_FOR_TEST);
            return Reply::ok(Bytes(trims_.begin(), trims_.end()));
        case SPI_FLASH_CLEAR_FAULT:
            faults_.clear();
            return Reply::ok();
        case SPI_FLASH_READ_FAULT: {
            // The words, then a zero word that ends a list shorter than 32.
            Bytes out;
            auto put = [&](std::uint32_t w) {
                std::uint8_t v[4];
                Wire::writeU32(v, w);
                out.insert(out.end(), v, v + 4);
            };
            for (const auto w : faults_) put(w);
            // Three faults give 16 bytes including the end marker; a full list of 32 gives 128
            // bytes and no marker.
            if (faults_.size() < 32) put(0);
            return Reply::ok(std::move(out));
        }
        case SPI_FLASH_ISP_AUTHENTICATE:
        case SPI_FLASH_ISP_PROGRAM:
            return Reply::fail(COM_ERR_ISP_ERR_BASE |
                               0x01);  // in-system programming is not emulated
        default:
            return Reply::fail(COM_ERR_UNKNOWN_FLASH_SUBCOMMAND);
    }
}

}  // namespace kestsim
