#pragma once
// The device side of the trust handshake (AUTH commands):
//   AUTH_MODE_ON 1/0        starts (and forgets an earlier) / ends a handshake
//   AUTH_SET_TIME, _GET_TIME  seconds as the host counts them
//   AUTH_GET_FW_HASH        32 bytes
//   AUTH_GET_ENS_CERT       u16 offset, u16 n, 16 usage bytes + signature of the
//                           88-byte ENS certificate message (ensCertMessage)
//   AUTH_WRITE_API_CERT     chunks: u16 offset, u16 length (chunk + 4), chunk
//   AUTH_API_CERT           the reassembled DER certificate must chain to a
//                           --trust-root (the --signing-cert may be its issuer) and
//                           name "KestAPI_"; else COM_ERR_API_CERT_FAIL
//   AUTH_GET_CHALLENGE      32 random bytes, RSA PKCS#1 v1.5 encrypted to the
//                           API certificate's key (--undecryptable-challenge: a
//                           block of 0xFF bytes, above every modulus of its size)
//   AUTH_ANSWER_CHALLENGE   the plaintext, else COM_ERR_AUTH_CHALLENGE
//   AUTH_SET_USAGE_LEVEL    u16 L, then L bytes: the 34-byte usage message (u16
//                           level, API certificate serial) and its SHA-256 RSA
//                           signature by the signing certificate's key
// Every AUTH command but MODE_ON, SET_TIME, GET_TIME and GET_FW_HASH needs the
// auth mode (else COM_ERR_AUTH_MODE_OFF).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Crypto.h"
#include "DeviceConfig.h"
#include "SimTypes.h"

namespace kestsim {

class TrustDevice {
  public:
    struct Context {
        std::span<const std::uint8_t> versions;  // the versions block
        Bytes ssid;                              // the SSID flash item (32 bytes)
        bool usb = false;
        std::uint64_t nowMs = 0;
    };

    explicit TrustDevice(const DeviceConfig& config);

    Reply handle(const Request& request, const Context& context);
    void resetSession();  // new connection or power-on reset

    // Problems met loading the configured keys and certificates ("" when none).
    const std::string& configProblems() const { return problems_; }
    std::uint8_t securityByte() const;
    bool authMode() const { return authMode_; }
    bool apiCertValid() const { return apiKey_ != nullptr; }
    // AUTH_WRITE_API_CERT chunks accepted since the certificate started again.
    int apiCertChunks() const { return apiCertChunks_; }
    std::size_t apiCertBytes() const { return apiCertDer_.size(); }
    bool challengePassed() const { return challengePassed_; }
    std::optional<std::uint16_t> usageLevel() const { return usage_; }
    std::optional<std::int32_t> hostTimeSeconds() const { return hostTime_; }
    const Bytes& firmwareHash() const { return fwHash_; }
    const std::string& lastRefusal() const { return lastRefusal_; }

    // fw hash (32) + versions bytes 0-3 (firmware major, minor) + versions bytes
    // 10-13 + SSID (32) + usage (16). Bytes 10-13 are where the host takes the
    // FPGA version from; the default versions make them equal to the FPGA word.
    static Bytes ensCertMessage(std::span<const std::uint8_t> fwHash,
                                std::span<const std::uint8_t> versions,
                                std::span<const std::uint8_t> ssid,
                                std::span<const std::uint8_t> usage);

  private:
    Reply refuse(std::uint32_t code, std::string why);
    Reply ensCertificate(std::span<const std::uint8_t> b, const Context& c);
    Reply chunk(std::span<const std::uint8_t> b, Bytes& into);
    Reply checkApiCertificate();
    Reply usageLevel(std::span<const std::uint8_t> b);
    EVP_PKEY* ensKey();

    DeviceConfig config_;
    std::string problems_;
    crypto::KeyPtr ensKey_;
    std::vector<crypto::CertPtr> roots_;
    std::vector<crypto::CertPtr> signing_;
    Bytes fwHash_;

    bool authMode_ = false;
    std::optional<std::int32_t> hostTime_;
    std::uint64_t hostTimeSetMs_ = 0;
    Bytes apiCertDer_;
    int apiCertChunks_ = 0;
    crypto::CertPtr apiCert_;
    crypto::KeyPtr apiKey_;
    std::optional<Bytes> challenge_;
    bool challengePassed_ = false;
    std::optional<std::uint16_t> usage_;
    Bytes kestCert_, ensCert_;
    std::string lastRefusal_;
};

}  // namespace kestsim
