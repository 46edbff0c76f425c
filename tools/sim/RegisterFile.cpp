/*
 * Keeps one byte per written register in a map. read() and write() tell the request form by its
 * length alone, then let address() check the ranges before the map is touched, so a refused write
 * changes nothing. value() looks a register up directly, without those range checks.
 */
#include "RegisterFile.h"

#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"

namespace kestsim {

using namespace KestLib;

RegisterFile::Address RegisterFile::address(std::uint8_t slice, std::uint8_t ic,
                                            std::uint16_t reg) const {
    if (slice >= slices_) return {COM_PROC::COM_ERR_SLICE_OUT_OF_RANGE, 0};
    // A file without ICs accepts only IC 0; otherwise the IC runs from 0 to ics_ - 1.
    if (withIc_ ? ic >= ics_ : ic != 0) return {COM_PROC::COM_ERR_IC_NUM_OUT_OF_RANGE, 0};
    // Slice 1, IC 2, register 0x0034 gives key 0x01020034.
    return {0, key(slice, ic, reg)};
}

Reply RegisterFile::read(std::span<const std::uint8_t> p) const {
    Address a;
    if (p.size() == 4) {
        a = address(p[0], p[1], Wire::readU16(p.data() + 2));
    } else if (p.size() == 2) {
        a = address(0, 0, Wire::readU16(p.data()));
    } else {
        return Reply::fail(COM_PROC::COM_ERR_PARM_OUT_OF_RANGE);
    }
    if (a.error) return Reply::fail(a.error);
    const auto it = values_.find(a.key);
    // Uses find() because operator[] would insert an entry and cannot be called on a const map.
    const std::uint8_t v = it == values_.end() ? 0 : it->second;
    return Reply::ok({v, 0});
}

Reply RegisterFile::write(std::span<const std::uint8_t> p) {
    Address a;
    std::uint8_t v = 0;
    if (p.size() == 5) {
        a = address(p[0], p[1], Wire::readU16(p.data() + 2));
        v = p[4];
    } else if (p.size() == 4) {
        if (p[3] != 0) return Reply::fail(COM_PROC::COM_ERR_PARM_OUT_OF_RANGE);
        a = address(0, 0, Wire::readU16(p.data()));
        v = p[2];
    } else {
        return Reply::fail(COM_PROC::COM_ERR_PARM_OUT_OF_RANGE);
    }
    if (a.error) return Reply::fail(a.error);
    values_[a.key] = v;
    return Reply::ok();
}

std::uint8_t RegisterFile::value(int slice, int ic, std::uint16_t reg) const {
    const auto it = values_.find(key(slice, ic, reg));
    return it == values_.end() ? 0 : it->second;
}

}  // namespace kestsim
