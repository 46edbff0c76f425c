/*
 * Lays out the ENS fields as one fixed message and has owner_ sign or verify it. verifyEnsCertmsg
 * checks whatever ensCertmsg holds, so buildEnsCertmsg must run first; createEnsCertMsg does its
 * own build.
 */
#include "trust/EnsCert.h"

#include <fstream>

#include <fmt/format.h>

#include "base/DataFolder.h"
#include "base/Text.h"
#include "trust/TrustManager.h"

namespace ServerModel {
namespace {
// Pads a short part with zeros and cuts a long one, so field offsets never move: 32 + 4 + 4 + 32 +
// 16 gives 88 bytes.
void put(ENScert::Bytes& out, const ENScert::Bytes& part, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out.push_back(i < part.size() ? part[i] : 0);
}
}  // namespace

void ENScert::buildEnsCertmsg() {
    ensCertmsg.clear();
    ensCertmsg.reserve(MESSAGE_SIZE);
    put(ensCertmsg, fw_hash, 32);
    put(ensCertmsg, fw_version, 4);
    put(ensCertmsg, fpga_version, 4);
    put(ensCertmsg, ssid, 32);
    put(ensCertmsg, EnsUsage, 16);
}

bool ENScert::verifyEnsCertmsg(std::span<const std::uint8_t> theSignature) {
    if (theSignature.empty()) return false;
    signature.assign(theSignature.begin(), theSignature.end());
    return owner_->VerifyData(ensCertmsg, theSignature);
}

std::optional<ENScert::Bytes> ENScert::createEnsCertMsg(std::uint8_t ensUsageLevel) {
    EnsUsage.resize(16, 0);
    EnsUsage[0] = ensUsageLevel;
    buildEnsCertmsg();
    const auto sig = owner_->kestSignData(ensCertmsg);
    if (!sig) return std::nullopt;
    signature = *sig;
    // The result omits the other signed fields: a 256-byte signature gives 16 + 256 = 272 bytes.
    Bytes out = EnsUsage;
    out.insert(out.end(), sig->begin(), sig->end());
    std::ofstream file(KestLib::dataFilePath("ENS-Cert.txt"), std::ios::trunc);
    file << KestLib::hexDump(out) << "\n"
         << fmt::format("Length = {}", KestLib::hexX(static_cast<std::uint32_t>(out.size()), 4));
    return out;
}

}  // namespace ServerModel
