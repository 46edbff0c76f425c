/*
 * Runs RSA signing, verification, encryption and decryption through OpenSSL's EVP calls. Each
 * operation checks the key with isRsa, sets up a context that a unique_ptr frees on every return
 * path, and selects PKCS#1 v1.5 padding before it touches the data. Those that produce bytes call
 * OpenSSL twice, first with a null output to learn the buffer size, then to fill the buffer.
 * OpenSSL failures pass through takeErrors, which turns the thread's error queue into the caller's
 * reason.
 */
#include "trust/RsaCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

namespace ServerModel::Rsa {
namespace {
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Checks the key before any context exists, so a null or non-RSA key gets a plain reason of its
// own instead of OpenSSL error text.
bool isRsa(EVP_PKEY* key, std::string& why) {
    if (!key) {
        why = "no key";
        return false;
    }
    if (EVP_PKEY_is_a(key, "RSA") != 1) {
        why = "not an RSA key";
        return false;
    }
    return true;
}
}  // namespace

std::string takeErrors(const std::string& fallback) {
    std::string text;
    // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so this loop
    // both collects and drains. Two entries come out as "first; second".
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? fallback : text;
}

std::optional<Bytes> signSha256(EVP_PKEY* privateKey, std::span<const std::uint8_t> message,
                                std::string& why) {
    if (!isRsa(privateKey, why)) return std::nullopt;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    std::size_t len = 0;
    // The order matters: EVP_DigestSignInit fills pctx, which the padding call then needs. The
    // last call has no output buffer and only stores the largest possible signature size in len.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, privateKey) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
        why = takeErrors();
        return std::nullopt;
    }
    Bytes signature(len);
    // len goes in as the buffer's capacity and comes back as the number of bytes written, hence
    // the resize below.
    if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1) {
        why = takeErrors();
        return std::nullopt;
    }
    signature.resize(len);
    return signature;
}

VerifyResult verifySha256(EVP_PKEY* publicKey, std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> signature, std::string& why) {
    if (!isRsa(publicKey, why)) return VerifyResult::Failed;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, publicKey) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
        why = takeErrors();
        return VerifyResult::Failed;
    }
    const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                    message.size());
    if (rc == 1) return VerifyResult::Valid;
    // A signature that does not match leaves its reason on the queue too.
    const std::string reason = takeErrors("");
    // A mismatch is a normal answer, not an error, so `why` stays untouched; the queue has already
    // been drained above.
    if (rc == 0) return VerifyResult::Invalid;
    why = reason.empty() ? "signature check failed" : reason;
    return VerifyResult::Failed;
}

std::optional<Bytes> encryptPkcs1(EVP_PKEY* publicKey, std::span<const std::uint8_t> message,
                                  std::string& why) {
    if (!isRsa(publicKey, why)) return std::nullopt;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(publicKey, nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
        why = takeErrors();
        return std::nullopt;
    }
    // The output is as long as the key's modulus, and the padding takes at least 11 bytes of it: a
    // 2048-bit key gives 256 bytes and accepts at most 245 bytes of message. A longer message
    // fails and returns none.
    Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, message.data(), message.size()) != 1) {
        why = takeErrors();
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

std::optional<Bytes> decryptPkcs1(EVP_PKEY* privateKey, std::span<const std::uint8_t> message,
                                  std::string& why) {
    if (!isRsa(privateKey, why)) return std::nullopt;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(privateKey, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        why = takeErrors();
        return std::nullopt;
    }
    // Newer OpenSSL versions answer a bad padding with a made-up plaintext;
    // the handshake must see the failure and not answer the challenge. Older
    // versions ignore the parameter.
    unsigned int implicitRejection = 0;
    // The array holds a pointer to implicitRejection, not its value, so that variable must live
    // until the parameters are set.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicitRejection),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(ctx.get(), params);
    // The result of setting the parameter is not checked, so an error it may have queued is
    // dropped here and cannot show up in a later reason.
    ERR_clear_error();
    std::size_t len = 0;
    // This size is only an upper bound; the real plaintext length is known after the second call.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
        why = takeErrors();
        return std::nullopt;
    }
    Bytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, message.data(), message.size()) != 1) {
        // A failed decryption may have written part of the plaintext, so the buffer is zeroed
        // before it is freed.
        wipe(out);
        why = takeErrors();
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

void wipe(Bytes& b) {
    // The zeroing must come before clear(), which sets the size to 0 but leaves the old bytes in
    // the allocation.
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

}  // namespace ServerModel::Rsa
