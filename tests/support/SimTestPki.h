/*
 * Makes three RSA keys and a set of certificates in memory, then writes the valid chain and two of
 * the keys to PEM files. All of this happens in the constructor, in dependency order, because each
 * issued certificate needs its issuer's name and a key to sign with. The later methods are const
 * and work from those in-memory objects: they lay out store folders, give DER bytes, or play the
 * host's part with the same keys. The API certificates, good and bad, all carry one API key, so a
 * test can swap the certificate without changing the key beside it.
 */
#pragma once
// A throwaway test PKI made at run time with OpenSSL (never committed): the root
// "CAKestRoot", the signing CA "CAKestSigning" under it, the API certificate
// "KestAPI_Test" under the signing CA, and API certificates that must be
// refused: "KestAPI_Rogue" signs itself (chains to nothing trusted),
// "KestAPI_Expired" and "KestAPI_Future" are outside their validity, and
// "KestAPI_Forged" names the signing CA as issuer but is signed by another key.
// PEM files go into a folder of the caller's; installStores() lays out the
// library's certificate stores (Root, CA, My). The host side of the handshake
// (decrypt the challenge, sign a usage message, check the ENS signature) is
// offered too.

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesttest {

class TestPki {
  public:
    using Bytes = std::vector<std::uint8_t>;

    // `dir` must already exist, since the files are written into it and nothing here creates it.
    // Key generation is checked before any certificate is built.
    explicit TestPki(const std::string& dir, int bits = 2048) : dir_(dir) {
        rootKey_.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
        signingKey_.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
        apiKey_.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
        if (!rootKey_ || !signingKey_ || !apiKey_)
            throw std::runtime_error("RSA key generation failed");
        // With a null issuer makeCert() uses the certificate's own subject as issuer, and signing
        // with its own key makes it self-signed.
        root_ = makeCert("CAKestRoot", 1, rootKey_.get(), nullptr, rootKey_.get(), true);
        signing_ =
            makeCert("CAKestSigning", 2, signingKey_.get(), root_.get(), rootKey_.get(), true);
        // The serial fills four bytes, 1A 2B 3C 4D, which apiSerial() returns in that order.
        api_ = makeCert("KestAPI_Test", 0x1A2B3C4D, apiKey_.get(), signing_.get(),
                        signingKey_.get(), false);
        rogue_ = makeCert("KestAPI_Rogue", 0x77, apiKey_.get(), nullptr, apiKey_.get(), false);
        // Only the dates are wrong here: valid from 30 days ago until one day ago, with the proper
        // issuer and signature. A refusal therefore points to the validity check and not to the
        // chain.
        expired_ = makeCert("KestAPI_Expired", 0x78, apiKey_.get(), signing_.get(),
                            signingKey_.get(), false, -30L * 86400, -86400);
        future_ = makeCert("KestAPI_Future", 0x79, apiKey_.get(), signing_.get(), signingKey_.get(),
                           false, 86400, 30L * 86400);
        // The issuer name comes from the signing CA but the signature from the API key, so a
        // lookup by name finds the CA and only checking the signature shows the mismatch.
        forged_ =
            makeCert("KestAPI_Forged", 0x7A, apiKey_.get(), signing_.get(), apiKey_.get(), false);
        writeCert(rootPem(), root_.get());
        writeCert(signingPem(), signing_.get());
        writeKey(signingKeyPem(), signingKey_.get());
        writeCert(apiPem(), api_.get());
        writeKey(apiKeyPem(), apiKey_.get());
    }

    std::string rootPem() const { return dir_ + "/root.pem"; }
    std::string signingPem() const { return dir_ + "/signing.pem"; }
    std::string signingKeyPem() const { return dir_ + "/signing-key.pem"; }
    std::string apiPem() const { return dir_ + "/api.pem"; }
    std::string apiKeyPem() const { return dir_ + "/api-key.pem"; }

    Bytes apiDer() const { return der(api_.get()); }
    Bytes rogueApiDer() const { return der(rogue_.get()); }

    enum class ApiCert { Trusted, Rogue, Expired, NotYetValid, Forged, None };
    // The defaults give a complete, valid set of stores; a test changes just the field it is
    // about. `keyMode` applies to both key files.
    struct StoreLayout {
        ApiCert api = ApiCert::Trusted;
        bool root = true;
        bool signing = true;
        bool signingKey = true;
        bool apiKey = true;
        mode_t keyMode = 0600;
    };
    // The library's stores under `folder` (its KEST_CERT_DIR): Root/root.pem,
    // CA/signing.pem with CA/signing.key, My/api.pem with My/api.key.
    void installStores(const std::string& folder) const { installStores(folder, StoreLayout()); }
    // Files are written or overwritten but never removed, so what a layout leaves out is absent
    // only if `folder` did not hold it from an earlier call. The three subfolders are made even
    // when they stay empty.
    void installStores(const std::string& folder, const StoreLayout& layout) const {
        namespace fs = std::filesystem;
        for (const char* sub : {"Root", "CA", "My"}) fs::create_directories(fs::path(folder) / sub);
        if (layout.root) writeCert(folder + "/Root/root.pem", root_.get());
        if (layout.signing) writeCert(folder + "/CA/signing.pem", signing_.get());
        // A key is written only beside its certificate: with `signing` false, `signingKey` has no
        // effect.
        if (layout.signing && layout.signingKey)
            writeKey(folder + "/CA/signing.key", signingKey_.get(), layout.keyMode);
        X509* api = layout.api == ApiCert::Trusted       ? api_.get()
                    : layout.api == ApiCert::Rogue       ? rogue_.get()
                    : layout.api == ApiCert::Expired     ? expired_.get()
                    : layout.api == ApiCert::NotYetValid ? future_.get()
                    : layout.api == ApiCert::Forged      ? forged_.get()
                                                         : nullptr;
        if (api) writeCert(folder + "/My/api.pem", api);
        // One key file fits whichever certificate was chosen, as they all hold this key's public
        // half. With ApiCert::None neither file is written.
        if (api && layout.apiKey) writeKey(folder + "/My/api.key", apiKey_.get(), layout.keyMode);
    }

    // The API certificate's serial, most significant byte first.
    Bytes apiSerial() const {
        // The conversion allocates a new BIGNUM, which is freed below. BN_num_bytes() counts no
        // leading zero bytes, so the result is as short as the value allows.
        BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(api_.get()), nullptr);
        Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        BN_free(bn);
        return out;
    }
    // The 34-byte usage message for `level` and its signature by the signing key.
    Bytes usageMessage(std::uint16_t level, bool signedBySigningKey = true) const {
        // Layout: the level in bytes 0 and 1, low byte first (0x0102 gives 02 01), the serial from
        // byte 2, and zeros up to byte 33. The serial must fit in the 32 bytes after the level.
        Bytes m(34, 0);
        m[0] = static_cast<std::uint8_t>(level);
        m[1] = static_cast<std::uint8_t>(level >> 8);
        const Bytes serial = apiSerial();
        std::copy(serial.begin(), serial.end(), m.begin() + 2);
        // Signed before the signature is appended, so it covers exactly the 34 bytes. With
        // 2048-bit keys it adds 256 bytes, 290 in all. Passing false signs with the API key,
        // giving a message that does not verify against the signing certificate.
        const Bytes sig = sign(signedBySigningKey ? signingKey_.get() : apiKey_.get(), m);
        m.insert(m.end(), sig.begin(), sig.end());
        return m;
    }
    std::optional<Bytes> decryptChallenge(std::span<const std::uint8_t> sealed) const {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new(apiKey_.get(), nullptr), EVP_PKEY_CTX_free);
        std::size_t len = 0;
        // The call with a null output only asks for the largest possible plaintext size. On
        // failure the OpenSSL error queue is cleared, so that old entries do not show up in a
        // later, unrelated check on this thread.
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_decrypt(ctx.get(), nullptr, &len, sealed.data(), sealed.size()) != 1) {
            ERR_clear_error();
            return std::nullopt;
        }
        Bytes out(len);
        if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, sealed.data(), sealed.size()) != 1) {
            ERR_clear_error();
            return std::nullopt;
        }
        // The second call sets `len` to the real plaintext length, which is shorter than the
        // buffer because of the padding.
        out.resize(len);
        return out;
    }
    // Uses the public key from the signing certificate, as a peer holding only that certificate
    // would. A wrong signature gives false, not an exception.
    bool verifyBySigningCert(std::span<const std::uint8_t> message,
                             std::span<const std::uint8_t> sig) const {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(X509_get_pubkey(signing_.get()),
                                                                EVP_PKEY_free);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        const bool ok =
            EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pub.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) ==
                1;
        ERR_clear_error();
        return ok;
    }

  private:
    struct KeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    struct CertFree {
        void operator()(X509* c) const { X509_free(c); }
    };
    using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
    using CertPtr = std::unique_ptr<X509, CertFree>;

    // SHA-256 with the key's default RSA padding, matching verifyBySigningCert(). The first
    // EVP_DigestSign() call reports the size needed, the second fills the buffer.
    static Bytes sign(EVP_PKEY* key, std::span<const std::uint8_t> m) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        std::size_t len = 0;
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(ctx.get(), nullptr, &len, m.data(), m.size());
        Bytes sig(len);
        EVP_DigestSign(ctx.get(), sig.data(), &len, m.data(), m.size());
        sig.resize(len);
        return sig;
    }
    static void addExt(X509* cert, X509* issuer, int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // A self-signed certificate is its own issuer in the extension context.
        X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext() stores a copy, so `ext` is still owned here and must be freed; -1 appends
        // it after the existing extensions.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // `issuer` supplies the name and `issuerKey` the signature, independently, which is what makes
    // the forged certificate possible. `notBefore` and `notAfter` are offsets in seconds from now;
    // the default start one day back tolerates clock differences.
    static CertPtr makeCert(const char* cn, long serial, EVP_PKEY* key, X509* issuer,
                            EVP_PKEY* issuerKey, bool ca, long notBefore = -86400,
                            long notAfter = 30L * 86400) {
        CertPtr cert(X509_new());
        // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
        X509_set_pubkey(cert.get(), key);
        // This points into the certificate, so adding entries edits the subject in place. They
        // must be added before the issuer name is set, because a self-signed certificate copies
        // its issuer from here.
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Kest test"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
        addExt(cert.get(), issuer, NID_basic_constraints,
               ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
        addExt(cert.get(), issuer, NID_key_usage,
               ca ? "critical,keyCertSign,cRLSign,digitalSignature"
                  : "critical,digitalSignature,keyEncipherment");
        // Signing comes last because the signature covers every field set above.
        if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0)
            throw std::runtime_error("X509_sign failed");
        return cert;
    }
    static Bytes der(X509* cert) {
        // A null pointer makes i2d_X509() allocate the buffer, which must go back through
        // OPENSSL_free().
        unsigned char* out = nullptr;
        const int n = i2d_X509(cert, &out);
        Bytes b(out, out + n);
        OPENSSL_free(out);
        return b;
    }
    static void writeCert(const std::string& path, X509* cert) {
        BIO* bio = BIO_new_file(path.c_str(), "w");
        PEM_write_bio_X509(bio, cert);
        BIO_free(bio);
    }
    // The key is written as unencrypted PEM, since no cipher is given. The mode is set after the
    // file is closed, so the final permissions do not depend on the umask.
    static void writeKey(const std::string& path, EVP_PKEY* key, mode_t mode = 0600) {
        BIO* bio = BIO_new_file(path.c_str(), "w");
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        BIO_free(bio);
        ::chmod(path.c_str(), mode);
    }

    std::string dir_;
    KeyPtr rootKey_, signingKey_, apiKey_;
    CertPtr root_, signing_, api_, rogue_, expired_, future_, forged_;
};

}  // namespace kesttest
