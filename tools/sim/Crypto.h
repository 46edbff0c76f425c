#pragma once
// The emulator's own OpenSSL 3 calls for the device side of the trust
// handshake: PEM loading, RSA PKCS#1 v1.5 with SHA-256 signatures, PKCS#1 v1.5
// encryption, certificate chain checks.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "SimTypes.h"

namespace kestsim::crypto {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// The last OpenSSL error as text (and the error queue cleared).
std::string lastError();

KeyPtr loadPrivateKey(const std::string& pemPath, std::string& error);
std::vector<CertPtr> loadCertificates(const std::string& pemPath, std::string& error);
KeyPtr generateRsaKey(int bits);
CertPtr parseDer(std::span<const std::uint8_t> der);

std::optional<Bytes> signSha256(EVP_PKEY* key, std::span<const std::uint8_t> message);
bool verifySha256(EVP_PKEY* key, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature);
std::optional<Bytes> encryptPkcs1(EVP_PKEY* publicKey, std::span<const std::uint8_t> message);
Bytes sha256(std::span<const std::uint8_t> data);
Bytes randomBytes(std::size_t n);

// Verifies leaf against the trusted roots, with the intermediates as untrusted
// helpers; "" when it verifies, else the reason.
std::string verifyChain(X509* leaf, const std::vector<CertPtr>& roots,
                        const std::vector<CertPtr>& intermediates);
std::string subjectText(X509* cert);
// The serial number's bytes, most significant first, without leading zeros.
Bytes serialBytes(X509* cert);

}  // namespace kestsim::crypto
