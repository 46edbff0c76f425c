#pragma once
// RSA on OpenSSL 3's EVP interface, as the trust handshake needs it: PKCS#1
// v1.5 signatures over SHA-256, PKCS#1 v1.5 encryption and decryption (not
// OAEP), and the owning handles of OpenSSL objects.
//
// Contract: every function may be called from any thread; none blocks on
// anything but the CPU. A failure never throws: it returns none (or
// VerifyResult::Failed) and gives OpenSSL's reason in `why`, with the error
// queue of the calling thread left empty. No key or plaintext byte is ever
// part of a reason.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ServerModel::Rsa {

using Bytes = std::vector<std::uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every error of the calling thread's OpenSSL queue as text ("; "-joined),
// the queue emptied; `fallback` when it was empty.
std::string takeErrors(const std::string& fallback = "unknown OpenSSL failure");

std::optional<Bytes> signSha256(EVP_PKEY* privateKey, std::span<const std::uint8_t> message,
                                std::string& why);

enum class VerifyResult { Valid, Invalid, Failed };
// Invalid: the signature does not belong to the message; Failed: the check could
// not be made (why says why).
VerifyResult verifySha256(EVP_PKEY* publicKey, std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> signature, std::string& why);

std::optional<Bytes> encryptPkcs1(EVP_PKEY* publicKey, std::span<const std::uint8_t> message,
                                  std::string& why);
// A ciphertext whose padding is wrong is a failure (never a substitute
// plaintext), whatever the OpenSSL version's default.
std::optional<Bytes> decryptPkcs1(EVP_PKEY* privateKey, std::span<const std::uint8_t> message,
                                  std::string& why);

// Overwrites the bytes with zeros in a way the compiler keeps, then empties `b`.
void wipe(Bytes& b);

}  // namespace ServerModel::Rsa
