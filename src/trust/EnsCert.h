#pragma once
// ENScert: the parts of the ENS certificate message, the 88 bytes the signing
// authority signs for a device: fw_hash (32), fw_version (4), fpga_version (4),
// ssid (32) and EnsUsage (16), in this order.
//
// Used on the trust thread only; the TrustManager guards its copy.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ServerModel {

class TrustManager;

class ENScert {
  public:
    using Bytes = std::vector<std::uint8_t>;
    static constexpr std::size_t MESSAGE_SIZE = 88;

    explicit ENScert(TrustManager& owner) : owner_(&owner) {}

    Bytes fw_hash = Bytes(32, 0);
    Bytes fw_version = Bytes(4, 0);
    Bytes fpga_version = Bytes(4, 0);
    Bytes ssid = Bytes(32, 0);
    Bytes EnsUsage = Bytes(16, 0);
    Bytes ensCertmsg;  // empty until built
    Bytes signature;

    // Assembles ensCertmsg from the five parts.
    void buildEnsCertmsg();
    // VerifyData(ensCertmsg, signature) with the signing certificate; false for
    // no signature.
    bool verifyEnsCertmsg(std::span<const std::uint8_t> theSignature);
    // Issues a certificate: EnsUsage[0] = ensUsageLevel, the message assembled
    // and signed with kestSignData; EnsUsage (16 bytes) then the signature, also
    // written as text to "ENS-Cert.txt" in the data folder. None when signing
    // failed.
    std::optional<Bytes> createEnsCertMsg(std::uint8_t ensUsageLevel);

  private:
    TrustManager* owner_;
};

}  // namespace ServerModel
