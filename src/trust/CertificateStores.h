#pragma once
// The three certificate stores of the trust handshake and the certificates in
// them: Root (trusted roots), CA (intermediate authorities) and My (personal).
//
// CertificateStores is the seam; PemCertificateStores is the real one, three
// folders of PEM files (docs/certificates.md):
//     ${KEST_CERT_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/kest/certs}/{Root,CA,My}/
// Certificates are read from every "*.pem", "*.crt" and "*.cer" file of a
// folder, files in name order. The private key of the certificates of NAME.pem
// is NAME.key beside it: unencrypted PEM, a regular file owned by this user
// and readable by nobody else (mode 0600 or stricter); any other key file is
// refused. A missing folder is an empty store.
//
// Contract: called on the thread that builds a TrustManager or runs its
// handshake; reads the file system, nothing else. certificates() throws
// CertificateStoreError when a store that exists cannot be read; privateKey()
// never throws. Keys are loaded only when asked for and the caller frees them.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "trust/RsaCrypto.h"

namespace ServerModel {

enum class StoreName { Root, CertificateAuthority, My };
// "StoreName.Root certificates:", "StoreName.CertificateAuthority certificates:",
// "StoreName.My certificates:".
const char* storeHeading(StoreName store);

class CertificateStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One certificate, immutable once made; shared between the stores' listing and
// the trust manager that keeps it.
class Certificate {
  public:
    // Takes ownership of `cert`; keyPath: where its private key would be ("" for none).
    Certificate(Rsa::X509Ptr cert, std::string keyPath);

    X509* x509() const { return cert_.get(); }
    // "CN=KestAPI_Lab, O=Kest": most specific part first, ", "-separated.
    const std::string& subject() const { return subject_; }
    // Case-insensitive: `name` is part of one of the subject's common names.
    bool subjectNameContains(const std::string& name) const;
    // The DER encoding, as a device receives it.
    Rsa::Bytes der() const;
    // The serial number's magnitude, most significant byte first.
    Rsa::Bytes serialBytes() const;
    Rsa::PkeyPtr publicKey() const;
    const std::string& keyPath() const { return keyPath_; }

  private:
    Rsa::X509Ptr cert_;
    std::string keyPath_;
    std::string subject_;
    std::vector<std::string> commonNames_;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

// Whether `cert` is valid now and chains to one of `roots`, with `intermediates`
// as the untrusted helpers in between (a root validates itself). "" when it is,
// else the reason (expired, not yet valid, signature failure, no trusted root...).
std::string verifyChain(const Certificate& cert, const std::vector<CertificatePtr>& roots,
                        const std::vector<CertificatePtr>& intermediates);

class CertificateStores {
  public:
    struct Listing {
        std::vector<CertificatePtr> certificates;
        std::vector<std::string> problems;  // files that hold no usable certificate
    };
    virtual ~CertificateStores() = default;
    virtual Listing certificates(StoreName store) const = 0;
    // The private key of `cert` (checked to belong to it); none with `why` set.
    virtual Rsa::PkeyPtr privateKey(const Certificate& cert, std::string& why) const = 0;
};

class PemCertificateStores final : public CertificateStores {
  public:
    explicit PemCertificateStores(std::string folder);
    // ${KEST_CERT_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/kest/certs}
    static std::string defaultFolder();
    static const char* subfolder(StoreName store);  // "Root", "CA", "My"

    const std::string& folder() const { return folder_; }
    Listing certificates(StoreName store) const override;
    Rsa::PkeyPtr privateKey(const Certificate& cert, std::string& why) const override;

  private:
    std::string folder_;
};

}  // namespace ServerModel
