/*
 * Wraps OpenSSL objects in owning pointers and turns its failures into return values, so no
 * function here throws for an OpenSSL error. Keys and certificates leave as KeyPtr or CertPtr,
 * while raw pointer parameters are only borrowed for the call. Loaders give a reason through an
 * error string, the signing and encryption calls give nullopt, and verifyChain returns the reason
 * itself. OpenSSL keeps its errors in a per-thread queue, so failure paths empty it to keep stale
 * entries out of a later lastError().
 */
#include "Crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>

namespace kestsim::crypto {

namespace {
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the stack alone, not the certificates in it: verifyChain pushes borrowed pointers that the
// CertPtr vector still owns, and sk_X509_pop_free would free them twice.
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
}  // namespace

// Takes the oldest queued entry, usually the one nearest the cause, then drops the rest.
std::string lastError() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown OpenSSL failure";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Writes error only on failure, so the caller judges by the returned pointer and not by the
// string.
KeyPtr loadPrivateKey(const std::string& pemPath, std::string& error) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(pemPath.c_str(), "r"));
    if (!bio) {
        error = "cannot open " + pemPath;
        return nullptr;
    }
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) error = pemPath + ": " + lastError();
    return key;
}

// Collects the certificates in file order. An empty result is the sign of failure, and error is
// written only then.
std::vector<CertPtr> loadCertificates(const std::string& pemPath, std::string& error) {
    std::vector<CertPtr> certs;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(pemPath.c_str(), "r"));
    if (!bio) {
        error = "cannot open " + pemPath;
        return certs;
    }
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(c);
    ERR_clear_error();  // the end of the file shows as an error
    if (certs.empty()) error = pemPath + " holds no certificate";
    return certs;
}

KeyPtr generateRsaKey(int bits) {
    return KeyPtr(EVP_RSA_gen(static_cast<unsigned>(bits)));
}

// d2i_X509 moves p past the bytes it used, so comparing p with the end refuses trailing data: an
// 800-byte certificate in an 801-byte span gives null.
CertPtr parseDer(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
        ERR_clear_error();
        return nullptr;
    }
    return cert;
}

// For an RSA key the context's default padding is PKCS#1 v1.5. The first EVP_DigestSign has no
// output buffer and only asks for the largest signature size, 256 bytes for a 2048-bit key.
std::optional<Bytes> signSha256(EVP_PKEY* key, std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    Bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // The second call sets len to the bytes really written, which may be fewer than the size asked
    // for.
    sig.resize(len);
    return sig;
}

bool verifySha256(EVP_PKEY* key, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so each
    // result is compared with 1 and not used as a truth value.
    const bool ok = ctx &&
                    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                     message.size()) == 1;
    ERR_clear_error();
    return ok;
}

// The padding takes at least 11 bytes, so a 2048-bit key accepts up to 245 message bytes; longer
// input gives nullopt. The padding is random, so equal messages encrypt differently.
std::optional<Bytes> encryptPkcs1(EVP_PKEY* publicKey, std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(publicKey, nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, message.data(), message.size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

Bytes sha256(std::span<const std::uint8_t> data) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) ERR_clear_error();
    return out;
}

std::string verifyChain(X509* leaf, const std::vector<CertPtr>& roots,
                        const std::vector<CertPtr>& intermediates) {
    if (roots.empty()) return "no trusted root";
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    // The store takes its own reference to each root, so freeing it leaves the caller's CertPtr
    // valid.
    for (const auto& r : roots) X509_STORE_add_cert(store.get(), r.get());
    std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
    for (const auto& c : intermediates) sk_X509_push(chain.get(), c.get());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!store || !chain || !ctx ||
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain.get()) != 1) {
        return lastError();
    }
    // The empty string means success here, so callers must test for empty and not for a non-empty
    // result.
    if (X509_verify_cert(ctx.get()) == 1) return {};
    const std::string reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    ERR_clear_error();
    return reason;
}

std::string subjectText(X509* cert) {
    char buf[512];
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    return buf;
}

Bytes serialBytes(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
    Bytes out(bn ? static_cast<std::size_t>(BN_num_bytes(bn)) : 0);
    // BN_bn2bin writes the magnitude without leading zeros: a serial encoded as 00 A1 gives the
    // single byte A1, and serial 0 gives no bytes.
    if (bn) BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

}  // namespace kestsim::crypto
