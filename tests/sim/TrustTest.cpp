// The device side of the trust handshake against a test PKI made at run time.

#include "DeviceFixture.h"
#include "HostHandshake.h"
#include "protocol/wire/MessageIds.h"
#include "support/TempDir.h"

using namespace simtest;
using namespace KestLib;
using namespace KestLib::COM_PROC;

// Both suites here use this fixture: the PKI is made once per suite, because creating keys is
// slow, while the device configuration is filled in for each test.
class TrustTest : public DeviceFixture {
  protected:
    static void SetUpTestSuite() {
        dir_ = new kesttest::TempDir(false);
        pki_ = new kesttest::TestPki(dir_->path(), 1024);  // small keys: quick, and enough here
    }
    // The PKI goes first because it was given the directory's path.
    static void TearDownTestSuite() {
        delete pki_;
        delete dir_;
    }
    // The paths are set before the base SetUp runs. A test that changes config later has to call
    // rebuild() before it talks to the device.
    void SetUp() override {
        config.ensCertKeyPath = pki_->signingKeyPem();
        config.trustRootPath = pki_->rootPem();
        config.signingCertPath = pki_->signingPem();
        DeviceFixture::SetUp();
    }
    // Lets the host side of the handshake talk to the simulated device through request(). The
    // result keeps an error code per named step, so a test can tell where it failed.
    HandshakeResult handshake(const Bytes& apiDer) {
        return runHostHandshake(
            [this](std::uint16_t m, std::uint16_t s, Bytes p) { return request(m, s, p); }, *pki_,
            apiDer);
    }
    static kesttest::TempDir* dir_;
    static kesttest::TestPki* pki_;
};
kesttest::TempDir* TrustTest::dir_ = nullptr;
kesttest::TestPki* TrustTest::pki_ = nullptr;

TEST_F(TrustTest, CompletesTheHandshakeWithATrustedCertificate) {
    const auto r = handshake(pki_->apiDer());
    for (const auto& [step, code] : r.errors) EXPECT_EQ(code, 0u) << step;
    EXPECT_TRUE(r.ensSignatureValid);
    EXPECT_TRUE(r.challengeDecrypted);
    EXPECT_EQ(model->trust().usageLevel(), std::optional<std::uint16_t>(1));
    EXPECT_EQ(model->trust().hostTimeSeconds(), std::optional<std::int32_t>(1700000000));
    // Key, ENS key, API cert valid, challenge passed; auth mode off again; level 1 + 1.
    EXPECT_EQ(status()[10], 0x0F | (2 << 5));
}

// configure may be null when the stock configuration will do. A null failingStep marks a case
// where no step reports an error and only the ENS signature check fails; code is then unused.
struct TrustFailure {
    const char* name;
    void (*configure)(kestsim::DeviceConfig&);
    bool rogueCertificate;
    const char* failingStep;
    std::uint32_t code;
};

void PrintTo(const TrustFailure& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from TrustTest.
class TrustFailures : public TrustTest, public ::testing::WithParamInterface<TrustFailure> {};

TEST_P(TrustFailures, AreReportedAtTheirStep) {
    const auto& c = GetParam();
    if (c.configure) c.configure(config);
    // SetUp has already run with the unchanged configuration, so the device is rebuilt to take up
    // the case's option.
    rebuild();
    const auto r = handshake(c.rogueCertificate ? pki_->rogueApiDer() : pki_->apiDer());
    if (c.failingStep) {
        EXPECT_EQ(r.errors.at(c.failingStep), c.code);
        EXPECT_FALSE(model->trust().usageLevel().has_value());
    } else {
        EXPECT_FALSE(r.ensSignatureValid);
        EXPECT_EQ(r.errors.at("usage"), 0u);  // the host goes on; only the ENS is untrusted
    }
}

// The first three cases end in the same step and code by different routes: a rogue certificate, a
// good one refused by option, and a good one with no root to check it against.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustFailures,
    ::testing::Values(
        TrustFailure{"UntrustedCertificate", nullptr, true, "api cert", COM_ERR_API_CERT_FAIL},
        TrustFailure{"RefusedByOption",
                     [](kestsim::DeviceConfig& c) { c.failUntrustedApiCert = true; }, false,
                     "api cert", COM_ERR_API_CERT_FAIL},
        TrustFailure{"NoRoot", [](kestsim::DeviceConfig& c) { c.trustRootPath.clear(); }, false,
                     "api cert", COM_ERR_API_CERT_FAIL},
        TrustFailure{"WrongAnswer", [](kestsim::DeviceConfig& c) { c.failWrongChallenge = true; },
                     false, "answer", COM_ERR_AUTH_CHALLENGE},
        TrustFailure{"BadEnsSignature",
                     [](kestsim::DeviceConfig& c) { c.failBadEnsSignature = true; }, false, nullptr,
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

// The order matters: the first two requests run before AUTH_MODE_ON, the rest after it but with no
// certificate accepted.
TEST_F(TrustTest, RefusesAuthCommandsOutsideTheAuthMode) {
    EXPECT_EQ(errorOf(AUTH, AUTH_GET_ENS_CERT, u16(0)), COM_ERR_AUTH_MODE_OFF);
    EXPECT_EQ(errorOf(AUTH, AUTH_GET_FW_HASH), 0u);
    request(AUTH, AUTH_MODE_ON, u32(1));
    EXPECT_EQ(errorOf(AUTH, AUTH_GET_CHALLENGE), COM_ERR_API_CERT_FAIL);  // no certificate yet
    EXPECT_EQ(errorOf(AUTH, AUTH_ANSWER_CHALLENGE, Bytes(32, 1)), COM_ERR_AUTH_CHALLENGE);
    // The length field counts itself and the offset field, 4 bytes, plus the data. One data byte
    // needs 5, so 9 is refused; the next request has the right 5 and fails for its own reason.
    EXPECT_EQ(errorOf(AUTH, AUTH_WRITE_API_CERT, {0, 2, 9, 0, 1}),
              COM_ERR_PARM_OUT_OF_RANGE);  // length field
    EXPECT_EQ(errorOf(AUTH, AUTH_WRITE_KEST_CERT, {0, 0, 5, 0, 1}), COM_ERR_KEST_CERT_USB_ONLY);
}

// Walks through the handshake by hand up to the last step. The earlier steps must succeed, so that
// the refusal can only be due to the usage message.
TEST_F(TrustTest, RefusesAUsageMessageNotSignedByTheSigningCertificate) {
    request(AUTH, AUTH_MODE_ON, u32(1));
    const Bytes der = pki_->apiDer();
    // Uploads the certificate in chunks of at most 512 bytes. A 1200-byte one would go out at
    // offsets 0, 512 and 1024, with length fields 516, 516 and 180.
    for (std::size_t off = 0; off < der.size(); off += 512) {
        const std::size_t len = std::min<std::size_t>(512, der.size() - off);
        request(AUTH, AUTH_WRITE_API_CERT,
                cat({u16(static_cast<std::uint16_t>(off)), u16(static_cast<std::uint16_t>(len + 4)),
                     Bytes(der.begin() + static_cast<std::ptrdiff_t>(off),
                           der.begin() + static_cast<std::ptrdiff_t>(off + len))}));
    }
    ASSERT_EQ(errorOf(AUTH, AUTH_API_CERT), 0u);
    const auto sealed = request(AUTH, AUTH_GET_CHALLENGE);
    ASSERT_EQ(errorOf(AUTH, AUTH_ANSWER_CHALLENGE, *pki_->decryptChallenge(sealed.payload)), 0u);
    const Bytes forged = pki_->usageMessage(1, false);
    EXPECT_EQ(errorOf(AUTH, AUTH_SET_USAGE_LEVEL,
                      cat({u16(static_cast<std::uint16_t>(forged.size())), forged})),
              COM_ERR_API_CERT_FAIL);
    EXPECT_FALSE(model->trust().usageLevel().has_value());
}

TEST_F(TrustTest, UndecryptableChallengeAndTheChunksReceived) {
    config.failUndecryptableChallenge = true;
    rebuild();
    const auto r = handshake(pki_->apiDer());
    EXPECT_EQ(r.errors.at("api cert"), 0u);
    EXPECT_FALSE(r.challengeDecrypted);  // so no answer, and no usage level
    EXPECT_EQ(r.errors.at("usage"), COM_ERR_AUTH_CHALLENGE);
    // Adding 511 before dividing rounds up, so a short last chunk counts: 1200 bytes give 1711 /
    // 512 = 3.
    EXPECT_EQ(model->trust().apiCertChunks(),
              static_cast<int>((pki_->apiDer().size() + 511) / 512));
    EXPECT_EQ(model->trust().apiCertBytes(), pki_->apiDer().size());
    // Turning the mode on again starts over: the chunk count, still held after the failed
    // handshake, drops to 0.
    request(AUTH, AUTH_MODE_ON, u32(1));
    const auto sealed = request(AUTH, AUTH_GET_CHALLENGE);
    EXPECT_EQ(sealed.header.isError(), true);  // a new handshake has no certificate yet
    EXPECT_EQ(model->trust().apiCertChunks(), 0);
}
