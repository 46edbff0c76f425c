#pragma once
// Register files of the sense ICs (slice, IC, register) and the stimulation IC
// (slice, register): 8-bit registers that read back what was written; a
// register never written reads 0. Reads answer the value as u16 at payload
// offset 0.
//
// Request forms (little-endian):
//   sense read    slice u8, IC u8, register u16          (4 bytes) or register u16 (2)
//   sense write   slice u8, IC u8, register u16, value u8 (5) or register u16, value u8, 0 (4)
//   stim read     slice u8, 0, register u16               (4) or register u16 (2)
//   stim write    slice u8, 0, register u16, value u8     (5) or register u16, value u8, 0 (4)
// The short forms address slice 0, IC 0.

#include <cstdint>
#include <map>

#include "SimTypes.h"

namespace kestsim {

class RegisterFile {
  public:
    RegisterFile(bool withIc, int slices, int ics = 4)
        : withIc_(withIc), slices_(slices), ics_(ics) {}

    Reply read(std::span<const std::uint8_t> payload) const;
    Reply write(std::span<const std::uint8_t> payload);
    void clear() { values_.clear(); }

    std::uint8_t value(int slice, int ic, std::uint16_t reg) const;
    const std::map<std::uint32_t, std::uint8_t>& values() const { return values_; }
    // Key of a register in values(): slice << 24 | IC << 16 | register.
    static std::uint32_t key(int slice, int ic, std::uint16_t reg) {
        return static_cast<std::uint32_t>(slice) << 24 | static_cast<std::uint32_t>(ic) << 16 | reg;
    }

  private:
    struct Address {
        std::uint32_t error = 0;
        std::uint32_t key = 0;
    };
    Address address(std::uint8_t slice, std::uint8_t ic, std::uint16_t reg) const;
    bool withIc_;
    int slices_;
    int ics_;
    std::map<std::uint32_t, std::uint8_t> values_;
};

}  // namespace kestsim
