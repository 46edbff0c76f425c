/*
 * Lists certificates from folders of PEM files, checks their chains with OpenSSL and loads private
 * keys. A listing gives each certificate the path where its key would lie; nothing is read there
 * until privateKey is called with that certificate, and the key is returned only if it matches the
 * certificate's public key. Each chain check builds its own OpenSSL store, so no trust state lasts
 * between calls. OpenSSL's error queue is shared by all calls on a thread, so expected failures
 * are cleared from it, or a later message would report an old error.
 */
#include "trust/CertificateStores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace ServerModel {
namespace {
namespace fs = std::filesystem;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Both the limit on the file size and the size of the read buffer, so a file of exactly 65536
// bytes passes and still fits whole.
constexpr std::size_t kLargestKeyFile = 64 * 1024;

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 become where char is signed.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string nameText(X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    X509_NAME_print_ex(
        bio.get(), name, 0,
        XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | ASN1_STRFLGS_RFC2253 | XN_FLAG_FN_SN);
    char* data = nullptr;
    // data points into the BIO's own memory and has no terminating zero, so the text is copied by
    // length before the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> commonNamesOf(X509_NAME* name) {
    std::vector<std::string> out;
    // The search starts after the index it is given, so -1 begins at the first entry; a negative
    // result means no further common name.
    for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
        unsigned char* utf8 = nullptr;
        const int n =
            ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
        // A negative length means the entry could not be converted; it is skipped, and freeing the
        // null pointer is harmless.
        if (n >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
        OPENSSL_free(utf8);
    }
    return out;
}

bool isCertificateFile(const fs::path& p) {
    // Only the last suffix counts, in either case: "lab.PEM" is taken, "lab.pem.bak" is not.
    const std::string ext = lower(p.extension().string());
    return ext == ".pem" || ext == ".crt" || ext == ".cer";
}

// Refuses PEM pass phrases: an encrypted key is not read (and nothing prompts).
int noPassPhrase(char*, int, int, void*) {
    return -1;
}

// Opens the key file only when it is a regular file of this user that nobody
// else may read or write; -1 with `why` otherwise.
int openOwnerOnly(const std::string& path, std::string& why) {
    // O_NONBLOCK: a FIFO in its place is refused below instead of blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, because the calls that build the message may change errno.
        const int e = errno;
        if (e == ENOENT)
            why = fmt::format("there is no private key file {}", path);
        else if (e == ELOOP)
            why = fmt::format("the private key file {} is a symbolic link; refused", path);
        else
            why =
                fmt::format("the private key file {} cannot be opened: {}", path, std::strerror(e));
        return -1;
    }
    struct stat st {};
    // The open descriptor is examined, not the path, so the checks hold for the very file that is
    // read later, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = fmt::format("the private key file {} is not a regular file; refused", path);
    } else if (st.st_uid != ::geteuid()) {
        why = fmt::format("the private key file {} belongs to another user; refused", path);
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // One group or other bit is enough: 0640 leaves 040 after the mask and is refused, while
        // 0600 and 0400 leave 0.
        why = fmt::format(
            "the private key file {} is open to other users (mode {:04o}); refused: only its "
            "owner may read it (chmod 600 {})",
            path, st.st_mode & 07777, path);
    } else if (st.st_size > static_cast<off_t>(kLargestKeyFile)) {
        why = fmt::format("the private key file {} is too large to be a key", path);
    } else {
        // The caller now owns the descriptor and must close it; each refusal above falls through
        // to the close below.
        return fd;
    }
    ::close(fd);
    return -1;
}
}  // namespace

const char* storeHeading(StoreName store) {
    switch (store) {
        case StoreName::Root:
            return "StoreName.Root certificates:";
        case StoreName::CertificateAuthority:
            return "StoreName.CertificateAuthority certificates:";
        case StoreName::My:
            return "StoreName.My certificates:";
    }
    return "";
}

// cert must not be null, as its subject is read here, once, for all later searches.
Certificate::Certificate(Rsa::X509Ptr cert, std::string keyPath)
    : cert_(std::move(cert)), keyPath_(std::move(keyPath)) {
    if (X509_NAME* name = X509_get_subject_name(cert_.get())) {
        subject_ = nameText(name);
        commonNames_ = commonNamesOf(name);
    }
}

// "kest" matches the common name "KestAPI_Lab". An empty name matches every certificate that has a
// common name.
bool Certificate::subjectNameContains(const std::string& name) const {
    const std::string wanted = lower(name);
    return std::any_of(commonNames_.begin(), commonNames_.end(), [&](const std::string& cn) {
        return lower(cn).find(wanted) != std::string::npos;
    });
}

Rsa::Bytes Certificate::der() const {
    unsigned char* out = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free after the copy.
    const int n = i2d_X509(cert_.get(), &out);
    if (n <= 0) return {};
    Rsa::Bytes b(out, out + n);
    OPENSSL_free(out);
    return b;
}

Rsa::Bytes Certificate::serialBytes() const {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_.get()), nullptr);
    if (!bn) return {};
    // The length leaves out leading zeros: a serial encoded as 00 A1 B2 gives the two bytes A1 B2,
    // and serial zero gives an empty result.
    Rsa::Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

Rsa::PkeyPtr Certificate::publicKey() const {
    return Rsa::PkeyPtr(X509_get_pubkey(cert_.get()));
}

std::string verifyChain(const Certificate& cert, const std::vector<CertificatePtr>& roots,
                        const std::vector<CertificatePtr>& intermediates) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  X509_STORE_free);
    struct StackFree {  // the stack only: the certificates belong to their Certificate
        void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
    };
    // Certificates in this stack may fill gaps in a chain, but being here does not make them
    // trusted.
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    // Declared last so that it is destroyed first: the context keeps plain pointers to the store
    // and the stack.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    if (!store || !untrusted || !ctx) return Rsa::takeErrors("out of memory");
    for (const auto& r : roots) X509_STORE_add_cert(store.get(), r->x509());  // copies a reference
    for (const auto& i : intermediates) sk_X509_push(untrusted.get(), i->x509());
    ERR_clear_error();  // a certificate listed twice is no failure
    if (X509_STORE_CTX_init(ctx.get(), store.get(), cert.x509(), untrusted.get()) != 1)
        return Rsa::takeErrors("the chain check cannot be set up");
    const int rc = X509_verify_cert(ctx.get());
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    // Only 1 is success; 0 and negative results both return a text, so the caller can test for
    // empty.
    if (rc == 1) return {};
    return X509_verify_cert_error_string(err);
}

PemCertificateStores::PemCertificateStores(std::string folder) : folder_(std::move(folder)) {}

std::string PemCertificateStores::defaultFolder() {
    // A variable that is set but empty counts as unset. This one is used as it stands, while the
    // others get a suffix.
    if (const char* d = std::getenv("KEST_CERT_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        return std::string(x) + "/kest/certs";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/kest/certs";
}

const char* PemCertificateStores::subfolder(StoreName store) {
    switch (store) {
        case StoreName::Root:
            return "Root";
        case StoreName::CertificateAuthority:
            return "CA";
        case StoreName::My:
            return "My";
    }
    return "";
}

CertificateStores::Listing PemCertificateStores::certificates(StoreName store) const {
    Listing listing;
    const fs::path dir = fs::path(folder_) / subfolder(store);
    std::error_code ec;
    const auto status = fs::status(dir, ec);
    // Tested before ec, which may also be set for a missing folder; the other order would turn an
    // empty store into an exception.
    if (status.type() == fs::file_type::not_found) return listing;
    if (ec || !fs::is_directory(status))
        throw CertificateStoreError(fmt::format("the store {} is not a readable folder{}",
                                                dir.string(), ec ? ": " + ec.message() : ""));
    std::vector<fs::path> files;
    // The error_code forms keep the iterator from throwing its own exception; an error ends the
    // loop and is reported after it.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, so one entry whose type cannot be read is skipped without ending the
        // scan.
        std::error_code typeError;
        if (it->is_regular_file(typeError) && isCertificateFile(it->path()))
            files.push_back(it->path());
    }
    if (ec)
        throw CertificateStoreError(
            fmt::format("the store {} cannot be read: {}", dir.string(), ec.message()));
    // Directory order is unspecified; sorting makes the listing repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        BioPtr bio(BIO_new_file(file.c_str(), "r"));
        if (!bio) {
            listing.problems.push_back(
                fmt::format("{} cannot be read: {}", file.string(), Rsa::takeErrors()));
            continue;
        }
        // "lab.crt" gives "lab.key". All certificates of a file share this path, and privateKey
        // finds out which of them the key fits.
        const std::string keyPath = fs::path(file).replace_extension(".key").string();
        std::size_t found = 0;
        // Each call continues where the last one stopped, so a bundle of three certificates gives
        // three entries; PEM blocks of other kinds are passed over.
        while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            listing.certificates.push_back(
                std::make_shared<const Certificate>(Rsa::X509Ptr(x), keyPath));
            ++found;
        }
        ERR_clear_error();  // the end of the file
        if (found == 0)
            listing.problems.push_back(fmt::format("{} holds no PEM certificate", file.string()));
    }
    return listing;
}

Rsa::PkeyPtr PemCertificateStores::privateKey(const Certificate& cert, std::string& why) const {
    if (cert.keyPath().empty()) {
        why = "the certificate has no private key file";
        return nullptr;
    }
    const int fd = openOwnerOnly(cert.keyPath(), why);
    if (fd < 0) return nullptr;
    Rsa::Bytes text(kLargestKeyFile);
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        // A signal may interrupt the read before any byte arrives; that is no failure, so it is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    Rsa::PkeyPtr key;
    {
        // The BIO refers to text without copying it, so this block ends its life before the buffer
        // is wiped.
        BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(used)));
        if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, nullptr));
    }
    // Comes before the null check so that the failure path passes through it too.
    Rsa::wipe(text);
    if (!key) {
        why = fmt::format("{} cannot be read as an unencrypted PEM private key ({})",
                          cert.keyPath(), Rsa::takeErrors("no key found"));
        return nullptr;
    }
    const Rsa::PkeyPtr pub = cert.publicKey();
    // Compared with 1 because EVP_PKEY_eq returns 0 for different keys and negative values for
    // different key types.
    if (!pub || EVP_PKEY_eq(pub.get(), key.get()) != 1) {
        ERR_clear_error();
        why = fmt::format("the private key in {} does not belong to the certificate {}",
                          cert.keyPath(), cert.subject());
        return nullptr;
    }
    return key;
}

}  // namespace ServerModel
