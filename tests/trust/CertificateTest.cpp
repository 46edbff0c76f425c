// RSA on OpenSSL, the PEM certificate stores, the certificate lookup and the
// host's own signed messages.

#include <gtest/gtest.h>
#include <kestlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>

#include "protocol/CommandManager.h"
#include "protocol/ProtocolTestSupport.h"
#include "support/SimTestPki.h"
#include "support/TempDir.h"
#include "trust/CertificateStores.h"
#include "trust/RsaCrypto.h"
#include "trust/TrustHost.h"
#include "trust/TrustManager.h"

using namespace ServerModel;
using Bytes = std::vector<std::uint8_t>;
using kesttest::TestPki;
namespace fs = std::filesystem;

namespace {

// Shares one set of keys and certificates across the suite, because generating RSA keys is slow,
// and gives each test its own directory. Tests install stores into that directory and may damage
// them there without affecting each other.
class PkiTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pkiDir_ = new kesttest::TempDir(false);
        pki_ = new TestPki(pkiDir_->path(), 1024);  // small keys: quick, and enough here
    }
    static void TearDownTestSuite() {
        // The PKI was built on the path of pkiDir_, so it is deleted before the directory it uses.
        delete pki_;
        delete pkiDir_;
    }
    static TestPki& pki() { return *pki_; }
    std::string certs() const { return dir.file("certs"); }

    kesttest::TempDir dir;

  private:
    static inline kesttest::TempDir* pkiDir_ = nullptr;
    static inline TestPki* pki_ = nullptr;
};

// Returns null both when the file cannot be opened and when it holds no readable private key. The
// returned pointer owns the key.
Rsa::PkeyPtr readKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    Rsa::PkeyPtr k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return k;
}

// Gives null for an empty listing and also for one with several certificates, so a test that
// asserts the result notices a leftover certificate as well as a missing one.
CertificatePtr only(const CertificateStores::Listing& l) {
    return l.certificates.size() == 1 ? l.certificates.front() : nullptr;
}

// Supplies the view and nothing else: no configured subject ID, and the session-start signal is
// dropped because no test here waits for it.
class NullHost final : public TrustHost {
  public:
    explicit NullHost(kesttest::FakeHost& h) : h_(h) {}
    ViewInterface& view() override { return h_.viewImpl; }
    std::optional<std::string> configFileSubjectId() override { return std::nullopt; }
    void signalSessionStarted() override {}

  private:
    kesttest::FakeHost& h_;
};

// A TrustManager that only looks its certificates up: no link, so its
// handshake waits until the manager is destroyed.
struct Lookup {
    // The certificates are looked up during construction, so the have... results can be checked at
    // once. Log output has to be captured from before this object is created.
    explicit Lookup(const std::string& folder, TrustModes mode = TrustModes::DEVELOPMENT)
        : cm(protocolHost, timers),
          host(protocolHost),
          trust(cm, host, false, mode, std::make_shared<PemCertificateStores>(folder)) {}
    // Members are initialised in this order and destroyed in reverse: the command manager needs
    // the host and the timers, and the TrustManager needs all of them, so it comes last and goes
    // first.
    kesttest::FakeHost protocolHost;
    KestLib::ThreadTimerService timers;
    CommandManager cm;
    NullHost host;
    TrustManager trust;
};

}  // namespace

// Separates the two ways verification can go wrong. A signature that does not match is Invalid,
// while a key that cannot be used for RSA at all is Failed and comes with a reason.
TEST_F(PkiTest, SignaturesVerifyOnlyForTheirMessageAndKey) {
    const auto key = readKey(pki().signingKeyPem());
    const auto other = readKey(pki().apiKeyPem());
    const Bytes message = {1, 2, 3, 4, 5};
    std::string why;
    const auto sig = Rsa::signSha256(key.get(), message, why);
    ASSERT_TRUE(sig) << why;
    // An RSA signature is as long as the modulus, and 1024 bits are 128 bytes. The sizes of 128 in
    // the other tests have the same origin.
    EXPECT_EQ(sig->size(), 128u);
    EXPECT_EQ(Rsa::verifySha256(key.get(), message, *sig, why), Rsa::VerifyResult::Valid);
    EXPECT_EQ(Rsa::verifySha256(other.get(), message, *sig, why), Rsa::VerifyResult::Invalid);
    EXPECT_EQ(Rsa::verifySha256(key.get(), Bytes{1, 2, 3, 4, 6}, *sig, why),
              Rsa::VerifyResult::Invalid);
    // A signature of the wrong length, 5 bytes instead of 128, also counts as Invalid and not as a
    // failure of the check.
    EXPECT_EQ(Rsa::verifySha256(key.get(), message, Bytes(5, 0), why), Rsa::VerifyResult::Invalid);
    Rsa::PkeyPtr ec(EVP_EC_gen("P-256"));
    EXPECT_EQ(Rsa::verifySha256(ec.get(), message, *sig, why), Rsa::VerifyResult::Failed);
    EXPECT_EQ(why, "not an RSA key");
    EXPECT_FALSE(Rsa::signSha256(nullptr, message, why));
}

TEST_F(PkiTest, DecryptionTakesOnlyWhatWasSealedForTheKey) {
    const auto key = readKey(pki().apiKeyPem());
    const Bytes secret(32, 0x42);
    std::string why;
    const auto sealed = Rsa::encryptPkcs1(key.get(), secret, why);
    ASSERT_TRUE(sealed) << why;
    EXPECT_EQ(Rsa::decryptPkcs1(key.get(), *sealed, why), secret);
    // Three kinds of bad input: the full 128 bytes but with a value above any 1024-bit RSA
    // modulus, one byte too short, and empty. Each has to give no result and a reason.
    const Bytes cases[] = {Bytes(128, 0xFF), Bytes(127, 1), Bytes{}};
    for (const auto& c : cases) {
        // Cleared each time, so that the reason left by the previous case cannot satisfy the check
        // below.
        why.clear();
        EXPECT_FALSE(Rsa::decryptPkcs1(key.get(), c, why));
        EXPECT_FALSE(why.empty());
    }
    const auto otherKey = readKey(pki().signingKeyPem());
    EXPECT_FALSE(Rsa::decryptPkcs1(otherKey.get(), *sealed, why));  // padding check fails
}

TEST_F(PkiTest, ChainsVerifyOnlyUpToATrustedRootWithinTheirValidity) {
    pki().installStores(certs());
    PemCertificateStores stores(certs());
    // Read once and kept in memory. The loop below deletes and reinstalls the folder, but each API
    // certificate is still checked against this root and this intermediate.
    const auto roots = stores.certificates(StoreName::Root).certificates;
    const auto cas = stores.certificates(StoreName::CertificateAuthority).certificates;
    EXPECT_EQ(verifyChain(*roots.at(0), roots, cas), "");  // a root validates itself
    EXPECT_EQ(verifyChain(*cas.at(0), roots, cas), "");
    // Without any trusted root the intermediate has nothing to end its chain on and must be
    // rejected.
    EXPECT_NE(verifyChain(*cas.at(0), {}, cas), "");

    struct Case {
        TestPki::ApiCert api;
        const char* reason;  // "" verifies
    };
    const Case cases[] = {{TestPki::ApiCert::Trusted, ""},
                          {TestPki::ApiCert::Rogue, "self-signed certificate"},
                          {TestPki::ApiCert::Expired, "certificate has expired"},
                          {TestPki::ApiCert::NotYetValid, "certificate is not yet valid"},
                          {TestPki::ApiCert::Forged, "certificate signature failure"}};
    for (const auto& c : cases) {
        // The folder is emptied first so that the My store holds a single certificate, which is
        // what only() requires.
        fs::remove_all(certs());
        TestPki::StoreLayout layout;
        layout.api = c.api;
        pki().installStores(certs(), layout);
        const auto api = only(stores.certificates(StoreName::My));
        ASSERT_TRUE(api);
        // The result is compared as a whole with OpenSSL's own verification text, so a certificate
        // rejected for some different reason fails the case too.
        EXPECT_EQ(verifyChain(*api, roots, cas), c.reason) << api->subject();
        // Trusted is the telling case here: it verified one line earlier and now fails only
        // because the intermediate is left out.
        EXPECT_EQ(verifyChain(*api, roots, {}) == "", false);  // the intermediate is needed
    }
}

TEST_F(PkiTest, StoresReadPemFilesInNameOrderAndReportTheOthers) {
    // A folder that does not exist reads as an empty store. This differs from the end of the test,
    // where a plain file in place of the folder raises an exception.
    PemCertificateStores missing(dir.file("nowhere"));
    EXPECT_TRUE(missing.certificates(StoreName::Root).certificates.empty());

    pki().installStores(certs());
    fs::copy_file(pki().rootPem(), certs() + "/My/b.crt");
    fs::copy_file(pki().apiPem(), certs() + "/My/a.cer");
    dir.write("certs/My/notes.txt", "not a certificate");
    dir.write("certs/My/empty.pem", "nothing here");
    PemCertificateStores stores(certs());
    const auto my = stores.certificates(StoreName::My);
    // Two copies join the installed api.pem, giving a.cer, api.pem and b.crt, so three different
    // extensions are accepted and the result is sorted by file name.
    ASSERT_EQ(my.certificates.size(), 3u);
    EXPECT_EQ(my.certificates[0]->subject(), "CN=KestAPI_Test, O=Kest test");  // a.cer
    EXPECT_EQ(my.certificates[1]->subject(), "CN=KestAPI_Test, O=Kest test");  // api.pem
    EXPECT_EQ(my.certificates[2]->subject(), "CN=CAKestRoot, O=Kest test");    // b.crt
    // The key is expected beside the certificate, under the same base name with the extension
    // .key.
    EXPECT_EQ(my.certificates[1]->keyPath(), certs() + "/My/api.key");
    // Only empty.pem is reported. The text file has an extension that is not read as a
    // certificate, so it is passed over without a problem entry.
    ASSERT_EQ(my.problems.size(), 1u);
    EXPECT_NE(my.problems[0].find("empty.pem holds no PEM certificate"), std::string::npos);
    // The match ignores case: "kestapi_" is found in the common name KestAPI_Test.
    EXPECT_TRUE(my.certificates[0]->subjectNameContains("kestapi_"));
    EXPECT_FALSE(my.certificates[0]->subjectNameContains("Kest test"));  // names, not the O

    // A store that is not a folder cannot be read.
    fs::remove_all(certs() + "/CA");
    dir.write("certs/CA", "a file");
    EXPECT_THROW(stores.certificates(StoreName::CertificateAuthority), CertificateStoreError);
}

// Starts from a key that is accepted and then spoils one property at a time, so each refusal can
// be traced to its own reason text.
TEST_F(PkiTest, PrivateKeysAreTakenOnlyFromOwnerOnlyFilesOfTheirCertificate) {
    pki().installStores(certs());
    PemCertificateStores stores(certs());
    const auto api = only(stores.certificates(StoreName::My));
    ASSERT_TRUE(api);
    const std::string key = certs() + "/My/api.key";
    std::string why;
    EXPECT_TRUE(stores.privateKey(*api, why)) << why;
    ::chmod(key.c_str(), 0400);
    EXPECT_TRUE(stores.privateKey(*api, why)) << why;

    struct Case {
        const char* name;
        // Run from the loop after a fresh install, not when the table is built. The lambdas
        // capture the paths by reference, so those must outlive the table.
        std::function<void()> arrange;
        const char* reason;
    };
    const std::string signingKey = pki().signingKeyPem();
    const Case cases[] = {
        {"ReadableByOthers", [&] { ::chmod(key.c_str(), 0644); }, "(mode 0644); refused"},
        {"ReadableByTheGroup", [&] { ::chmod(key.c_str(), 0640); }, "(mode 0640); refused"},
        {"WritableByOthers", [&] { ::chmod(key.c_str(), 0602); }, "(mode 0602); refused"},
        {"Missing", [&] { fs::remove(key); }, "there is no private key file"},
        {"SymbolicLink",
         [&] {
             // The link points at the matching key, so the only ground for refusal is that it is a
             // link.
             fs::remove(key);
             fs::create_symlink(pki().apiKeyPem(), key);
         },
         "is a symbolic link; refused"},
        {"Fifo",
         [&] {
             // Opening a FIFO for reading normally blocks until a writer appears, so the type has
             // to be found out without such an open. Otherwise this case would hang.
             fs::remove(key);
             ::mkfifo(key.c_str(), 0600);
         },
         "is not a regular file; refused"},
        {"AnotherCertificatesKey",
         [&] {
             fs::remove(key);
             // A well-formed key with an acceptable mode but from another certificate, so the
             // earlier checks pass and the comparison of key and certificate is what refuses it.
             fs::copy_file(signingKey, key);
             ::chmod(key.c_str(), 0600);
         },
         "does not belong to the certificate"},
        {"NotAKey",
         [&] {
             fs::remove(key);
             dir.write("certs/My/api.key", "garbage");
             ::chmod(key.c_str(), 0600);
         },
         "cannot be read as an unencrypted PEM private key"},
        {"Encrypted",
         [&] {
             fs::remove(key);
             const auto k = readKey(pki().apiKeyPem());
             FILE* f = std::fopen(key.c_str(), "w");
             // Writes the right key under a passphrase of 6 characters. It must be refused like
             // garbage, without anything prompting for a passphrase.
             PEM_write_PrivateKey(f, k.get(), EVP_aes_128_cbc(),
                                  reinterpret_cast<const unsigned char*>("secret"), 6, nullptr,
                                  nullptr);
             std::fclose(f);
             ::chmod(key.c_str(), 0600);
         },
         "cannot be read as an unencrypted PEM private key"},
    };
    for (const auto& c : cases) {
        pki().installStores(certs());
        ::chmod(key.c_str(), 0600);
        c.arrange();
        why.clear();
        EXPECT_FALSE(stores.privateKey(*api, why)) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
        std::error_code ec;
        // Removes the link or FIFO before the next install writes to the same path. The overload
        // with an error code does not throw if the removal fails.
        fs::remove(key, ec);
    }
}

// Validation builds up from the root: without it the signing authority fails, and without the
// signing authority the API certificate fails. An expired API certificate leaves the two above it
// in place.
TEST_F(PkiTest, LookupTakesOnlyValidatedCertificates) {
    struct Case {
        const char* name;
        TestPki::StoreLayout layout;
        bool root, signing, api;
    };
    auto layout = [](TestPki::ApiCert api, bool root = true, bool signing = true) {
        TestPki::StoreLayout l;
        l.api = api;
        l.root = root;
        l.signing = signing;
        return l;
    };
    const Case cases[] = {
        {"All", layout(TestPki::ApiCert::Trusted), true, true, true},
        {"ExpiredApi", layout(TestPki::ApiCert::Expired), true, true, false},
        {"NoRoot", layout(TestPki::ApiCert::Trusted, false), false, false, false},
        {"NoSigningAuthority", layout(TestPki::ApiCert::Trusted, true, false), true, false, false},
        {"NoApi", layout(TestPki::ApiCert::None), true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(certs());
        pki().installStores(certs(), c.layout);
        kesttest::LogCapture log;
        Lookup l(certs());
        EXPECT_EQ(l.trust.haveKestRootCert(), c.root);
        EXPECT_EQ(l.trust.haveKestSigningCert(), c.signing);
        EXPECT_EQ(l.trust.haveKestApiCert(), c.api);
        EXPECT_EQ(log.contains("Found CAKestRoot certificate: CN=CAKestRoot, O=Kest test"), c.root);
        EXPECT_EQ(log.contains("Found Kest API certificate: CN=KestAPI_Test, O=Kest test"), c.api);
        if (c.root) {
            const auto heading = log.find("StoreName.Root certificates:");
            // This has to be an ASSERT: with npos, the index heading + 1 in the next check would
            // wrap round to 0 and look at an unrelated line.
            ASSERT_NE(heading, std::string::npos);
            EXPECT_NE(log.lines()[heading + 1].find("Certificate: Subject = CN=CAKestRoot"),
                      std::string::npos);
        }
    }
    // A store that cannot be read leaves no certificate at all.
    fs::remove_all(certs() + "/My");
    dir.write("certs/My", "a file");
    kesttest::LogCapture log;
    // Only the My store is broken, yet the root and the signing certificate are not taken either,
    // so an unreadable store never leaves a partly filled set.
    Lookup l(certs());
    EXPECT_FALSE(l.trust.haveKestRootCert() || l.trust.haveKestSigningCert() ||
                 l.trust.haveKestApiCert());
    EXPECT_TRUE(log.contains("TrustMgr: the certificate stores cannot be read"));
}

TEST_F(PkiTest, UsageMessageNamesTheApiCertificateAndIsSignedByTheSigningAuthority) {
    pki().installStores(certs());
    kesttest::LogCapture log;
    Lookup l(certs(), TrustModes::CERTIFICATE_BASED);
    const auto usage = l.trust.kestApiUsageMsg();
    ASSERT_TRUE(usage);
    // The message is 34 bytes, made up of a 2-byte usage level and a 32-byte serial number field,
    // followed by the 128-byte signature over them.
    ASSERT_EQ(usage->size(), 34u + 128);
    Bytes expected(34, 0);
    expected[0] = 1;  // HUMAN_USE, little-endian
    const Bytes serial = {0x1A, 0x2B, 0x3C, 0x4D};
    // The serial number is placed at the front of its field, in bytes 2 to 5, and the rest of the
    // 34 bytes stays zero.
    std::copy(serial.begin(), serial.end(), expected.begin() + 2);
    EXPECT_EQ(Bytes(usage->begin(), usage->begin() + 34), expected);
    // Checked with the test PKI's own copy of the signing certificate, so the result does not
    // depend on the TrustManager verifying itself.
    EXPECT_TRUE(
        pki().verifyBySigningCert(std::span(*usage).first(34), std::span(*usage).subspan(34)));
    EXPECT_TRUE(log.contains("TrustMgr: Kest API Usage Level Message verified? True"));
    EXPECT_TRUE(log.contains("TrustMgr: Kest API Usage Level = DEMO"));

    const Bytes secret = {9, 8, 7};
    const auto sealed = l.trust.kestApiPublicKeyEncrypt(secret);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(l.trust.kestApiPrivateKeyDecrypt(*sealed), secret);
    // A failed decryption gives an empty result instead of throwing, and the cause is left in
    // LastErrorCode.
    EXPECT_FALSE(l.trust.kestApiPrivateKeyDecrypt(Bytes(128, 0xFF)));
    EXPECT_EQ(l.trust.LastErrorCode(),
              static_cast<std::uint32_t>(SESSION_SECURITY_API_PRIVATE_KEY_ERROR));
    EXPECT_TRUE(log.contains("Decryption exception: "));
}

TEST_F(PkiTest, IssuedEnsCertificateVerifiesAndIsWrittenOut) {
    pki().installStores(certs());
    Lookup l(certs());
    ENScert cert = l.trust.signedENScert();
    cert.fw_hash = Bytes(32, 0x11);
    cert.ssid = Bytes(32, 0x22);
    const auto issued = cert.createEnsCertMsg(1);
    ASSERT_TRUE(issued);
    ASSERT_EQ(issued->size(), 16u + 128);
    EXPECT_EQ((*issued)[0], 1);
    ASSERT_EQ(cert.ensCertmsg.size(), 88u);
    // The signature covers the 88-byte ensCertmsg, not the 16 bytes that precede it in the issued
    // message, so that is the data to verify against.
    EXPECT_TRUE(l.trust.VerifyData(cert.ensCertmsg, std::span(*issued).subspan(16)));
    EXPECT_TRUE(cert.verifyEnsCertmsg(std::span(*issued).subspan(16)));
    // The file lands in the test's own directory, beside the certs folder. It starts with the
    // first message bytes in dashed hex, and its length is in hex as well: 0090 is 144, which is
    // 16 + 128.
    const std::string text = dir.read("ENS-Cert.txt");
    EXPECT_EQ(text.substr(0, 5), "01-00");
    EXPECT_NE(text.find("\nLength = 0090"), std::string::npos) << text;
}
