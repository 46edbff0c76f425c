// The trust handshake through the exported functions, with kest-ens-sim as the
// ENS: the certificate exchange asked for by the settings key
// [KestLibSettings] SecureConnection, against a test PKI made at run time. The
// outcome is read from the start's debug string, the library's diagnostic log
// and the emulator's control socket.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "kestlib.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/SimTestPki.h"
#include "support/TempDir.h"

namespace {
using Clock = std::chrono::steady_clock;
using kesttest::TestPki;
using ApiCert = TestPki::ApiCert;

constexpr const char* kSubject = "SUBJ-0001";  // the example configuration's subject ID
constexpr int kStartTimeoutMs = 20000;

// Joins the bytes as upper-case hex pairs with dashes between them: {0x0A, 0xFF} gives "0A-FF" and
// n bytes give 3n - 1 characters; no bytes give an empty string. The tests compare this text with
// the emulator's replies and search the log for it, so a change of format here would make the
// searches for secrets pass without looking for anything real.
std::string hexDump(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Room for the longest piece, a dash and two digits, with its terminator.
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? "-%02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

// "main/sub" of every command the emulator received, in order.
std::vector<std::string> commandIds(kesttest::SimControl& ctl) {
    std::vector<std::string> ids;
    const auto reply = ctl.call("commands");  // kept: the loop reads into it
    for (const auto& c : reply["commands"].items())
        ids.push_back(std::to_string(c["main"].asInt()) + "/" + std::to_string(c["sub"].asInt()));
    return ids;
}

// Gives the payload of the first matching command, as hex text, or an empty string if the device
// never received one. Check the size before searching a text for the result, because an empty
// string is found in every text.
std::string payloadOf(kesttest::SimControl& ctl, int main, int sub) {
    const auto reply = ctl.call("commands");
    for (const auto& c : reply["commands"].items())
        if (c["main"].asInt() == main && c["sub"].asInt() == sub) return c["payload"].asString();
    return {};
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Builds the tail of the start's debug string as the test expects it, character for character. The
// code is always eight upper-case digits, so 0 reads 0x00000000.
std::string summary(const char* ensTrust, const char* ensUsage, const char* apiTrust,
                    const char* apiUsage, std::uint32_t code, bool authenticated) {
    char buf[300];
    std::snprintf(buf, sizeof buf,
                  "EnsTrustLevel = %s, EnsUsageLevel = %s, ApiTrustLevel = %s, ApiUsageLevel = "
                  "%s, TrustLastErrorCode = 0x%08X, KestSessionAuthenticated = %s!!",
                  ensTrust, ensUsage, apiTrust, apiUsage, code, authenticated ? "True" : "False");
    return buf;
}

class TrustSession : public ::testing::Test {
  protected:
    // The environment and the settings file are in place before the fixture's first library call,
    // the one that sets the diagnostic output. A failed ASSERT here makes gtest skip the test
    // body.
    void SetUp() override {
        ::setenv("KEST_SIM_CONTROL", dir.file("sim.sock").c_str(), 1);
        ::setenv("KEST_VIRTUAL_USB_DIR", dir.file("usb").c_str(), 1);
        ::setenv("KEST_CERT_DIR", certs().c_str(), 1);
        ::setenv("KEST_USB_BACKEND", "virtual", 1);  // read when the library starts
        setting("On");
        ASSERT_EQ(configureDiagnosticOutput(3), 0);
    }
    void TearDown() override {
        if (HasFailure() && std::getenv("KEST_TEST_SHOW_LOG")) std::fputs(log().c_str(), stderr);
        // The result is ignored, because a test may have stopped the session itself or never have
        // started one. The stop comes before the emulator goes away, so the library still has a
        // device to talk to.
        stopEnsCommunicationSession(0);
        sim.reset();
    }
    std::string certs() const { return dir.file("certs"); }
    void setting(const std::string& value) {
        dir.write("TestKestLib.ini", "[KestLibSettings]\nSecureConnection=" + value + "\n");
    }
    std::string log() const { return dir.read("KestLibDiagnositicOutput.txt"); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    // The emulator as an ENS certified by the test PKI's signing authority.
    std::vector<std::string> deviceOptions(const std::string& subject = kSubject) const {
        // The emulator gets paths and keys from the current pki, so a test that replaces pki must
        // do so before it calls this.
        std::vector<std::string> o{"--ens-cert-key", pki.signingKeyPem(), "--trust-root",
                                   pki.rootPem(),    "--signing-cert",    pki.signingPem()};
        // With an empty subject the option is left out, and the emulator is not told of any
        // subject ID; the USB test uses this to see the library write one.
        if (!subject.empty()) o.insert(o.end(), {"--subject-id", subject});
        return o;
    }
    // Kept apart from start() because the ASSERT macros need a function that returns void. They
    // leave only this function: start() goes on to its session call, and the test is marked as
    // failed.
    void startEmulator(std::vector<std::string> options, bool usb) {
        // One free port is handed to both sides: the library through its configuration, the
        // emulator as its last argument.
        const int port = kesttest::freePort();
        ASSERT_EQ(configureEnsPortNumber(port), 0);
        if (usb) options.insert(options.end(), {"--usb", "KESTTRUST1"});
        options.insert(options.end(), {"--control", dir.file("sim.sock"), "--quiet", "false", "50",
                                       "true", "4", std::to_string(port)});
        sim = std::make_unique<kesttest::SimProcess>(kesttest::SimLaunch{options, {}, "", 15000});
        ASSERT_TRUE(sim->ready());
    }
    // Configures the example experiment, starts the emulator and the session.
    int start(std::vector<std::string> options, bool usb = false, int timeoutMs = kStartTimeoutMs) {
        const std::string example =
            std::string(KEST_TEST_SOURCE_DIR) + "/examples/example_config.kcfg";
        // A second load in the same process finds its stimulation channels registered.
        const int rc = configureExperiment(example.c_str());
        EXPECT_TRUE(rc == 0 || rc == CFILE_STIM_CHANNEL_DUPLICATED_ERROR) << rc;
        startEmulator(std::move(options), usb);
        return startEnsCommunicationSession(0, 0, usb ? 1 : 0, timeoutMs);
    }
    // Connects on first use, because the control socket belongs to a running emulator. A test that
    // starts a second emulator must reset ctlClient as well as sim, or it would go on using the
    // client made for the first one.
    kesttest::SimControl& ctl() {
        if (!ctlClient) ctlClient = std::make_unique<kesttest::SimControl>(dir.file("sim.sock"));
        return *ctlClient;
    }

    kesttest::TempDir dir;  // the data folder
    // The PKI's own files stay out of the library's data folder. This member must be declared
    // before pki, which takes its path while it is being constructed.
    kesttest::TempDir pkiDir{false};
    TestPki pki{pkiDir.path(), 1024};  // small keys: quick; one test uses the usual size
    std::unique_ptr<kesttest::SimProcess> sim;
    std::unique_ptr<kesttest::SimControl> ctlClient;
};

// One row of the table: first what the device and the certificate stores are like, then what the
// start must report and what must have reached the device. The rows are filled by position, so a
// new or moved field has to be changed in every row; two swapped bools would still compile.
struct TrustCase {
    const char* name;
    std::vector<std::string> deviceExtra;  // beyond deviceOptions()
    std::string deviceSubject;
    TestPki::StoreLayout stores;
    const char* ensTrust;
    const char* ensUsage;
    const char* apiTrust;
    const char* apiUsage;
    std::uint32_t code;
    bool authenticated;
    bool answerSent;  // AUTH_ANSWER_CHALLENGE reached the device
    bool usageSent;   // AUTH_SET_USAGE_LEVEL reached the device
    bool messageBox;
    const char* logLine;  // a line the case must log (nullptr: none in particular)
};

void PrintTo(const TrustCase& c, std::ostream* os) {
    *os << c.name;
}

// The defaults describe a complete store with owner-only keys, so a row names just what it departs
// from: layout(ApiCert::Trusted, false) lacks the signing key, and a third argument of 0644 opens
// the keys to others.
TestPki::StoreLayout layout(ApiCert api, bool signingKey = true, mode_t keyMode = 0600) {
    TestPki::StoreLayout l;
    l.api = api;
    l.signingKey = signingKey;
    l.keyMode = keyMode;
    return l;
}

constexpr std::uint32_t kApiCertFail = 0xFEEEEF10;    // COM_ERR_API_CERT_FAIL
constexpr std::uint32_t kAuthChallenge = 0xFEEEEF0A;  // COM_ERR_AUTH_CHALLENGE

// Read the four bools of a row as authenticated, answer sent, usage sent, message box. In
// NoSigningKeyNoUsageMessage they are false, true, false, false: the challenge was answered, but
// no usage message could be signed, so the API usage level stays DEMO while the code is still 0.
// The name ends up in the gtest test name, so it must be unique and made of letters, digits or
// underscores.
const TrustCase kCases[] = {
    {"FullExchange",
     {},
     kSubject,
     layout(ApiCert::Trusted),
     "AUTH_SIGNED",
     "HUMAN_USE",
     "AUTH_PRIVATE_KEY",
     "HUMAN_USE",
     0,
     true,
     true,
     true,
     false,
     "Found Kest API certificate: CN=KestAPI_Test, O=Kest test"},
    {"WrongSubjectId",
     {},
     "SUBJ-9999",
     layout(ApiCert::Trusted),
     "AUTH_SIGNED",
     "HUMAN_USE",
     "AUTH_PRIVATE_KEY",
     "HUMAN_USE",
     0,
     false,
     true,
     true,
     false,
     nullptr},
    // The library refuses these at lookup: no certificate is sent, the device
    // refuses the empty one, and nothing rises on the API side.
    {"UntrustedApiCertificate",
     {},
     kSubject,
     layout(ApiCert::Rogue),
     "AUTH_SIGNED",
     "HUMAN_USE",
     "NO_TRUST",
     "DEMO",
     kApiCertFail,
     false,
     false,
     false,
     true,
     "certificate refused: Subject = CN=KestAPI_Rogue, O=Kest test"},
    {"ExpiredApiCertificate",
     {},
     kSubject,
     layout(ApiCert::Expired),
     "AUTH_SIGNED",
     "HUMAN_USE",
     "NO_TRUST",
     "DEMO",
     kApiCertFail,
     false,
     false,
     false,
     true,
     "certificate refused: Subject = CN=KestAPI_Expired, O=Kest test: certificate has expired"},
    {"NotYetValidApiCertificate",
     {},
     kSubject,
     layout(ApiCert::NotYetValid),
     "AUTH_SIGNED",
     "HUMAN_USE",
     "NO_TRUST",
     "DEMO",
     kApiCertFail,
     false,
     false,
     false,
     true,
     "certificate refused: Subject = CN=KestAPI_Future, O=Kest test: certificate is not yet valid"},
    {"DeviceRefusesTheApiCertificate",
     {"--fail-api-cert"},
     kSubject,
     layout(ApiCert::Trusted),
     "AUTH_SIGNED",
     "HUMAN_USE",
     "NO_TRUST",
     "DEMO",
     kAuthChallenge,
     false,
     false,
     true,
     true,
     nullptr},
    // An ENS whose certificate message does not verify gets no answer to its
    // challenge: the answer would decrypt whatever it sent.
    {"BadEnsSignatureChallengeNotAnswered",
     {"--fail-ens-signature"},
     kSubject,
     layout(ApiCert::Trusted),
     "NO_TRUST",
     "DEMO",
     "AUTH_NO_PRIVATE_KEY",
     "DEMO",
     kAuthChallenge,
     false,
     false,
     true,
     true,
     "TrustMgr: challenge not answered: the ENS certificate message was not verified"},
    {"UndecryptableChallenge",
     {"--undecryptable-challenge"},
     kSubject,
     layout(ApiCert::Trusted),
     "AUTH_SIGNED",
     "HUMAN_USE",
     "AUTH_NO_PRIVATE_KEY",
     "DEMO",
     kAuthChallenge,
     false,
     false,
     true,
     true,
     "Decryption exception: "},
    {"WrongChallengeAnswer",
     {"--fail-challenge"},
     kSubject,
     layout(ApiCert::Trusted),
     "AUTH_SIGNED",
     "HUMAN_USE",
     "AUTH_NO_PRIVATE_KEY",
     "DEMO",
     kAuthChallenge,
     false,
     true,
     true,
     true,
     nullptr},
    {"NoSigningKeyNoUsageMessage",
     {},
     kSubject,
     layout(ApiCert::Trusted, false),
     "AUTH_SIGNED",
     "HUMAN_USE",
     "AUTH_PRIVATE_KEY",
     "DEMO",
     0,
     false,
     true,
     false,
     false,
     "Signing exception: there is no private key file"},
    {"KeysOpenToOthersAreRefused",
     {},
     kSubject,
     layout(ApiCert::Trusted, true, 0644),
     "AUTH_SIGNED",
     "HUMAN_USE",
     "AUTH_NO_PRIVATE_KEY",
     "DEMO",
     0xFF001104,
     false,
     false,
     false,
     false,
     "is open to other users (mode 0644); refused"},
    // A step whose answer never comes is skipped; the run goes on.
    {"DroppedAnswerMidWay",
     {"--drop", "10/0:1"},
     kSubject,
     layout(ApiCert::Trusted),
     "AUTH_SIGNED",
     "HUMAN_USE",
     "AUTH_PRIVATE_KEY",
     "HUMAN_USE",
     0xFF00110A,
     true,
     true,
     true,
     false,
     "TrustMgr: Transaction Timeout: Cmd = AUTH, SubCmd = 0"},
    // The late answer to AUTH_SET_TIME arrives while AUTH_GET_FW_HASH waits for
    // its own (slow) answer: it answers nothing, and the hash still counts.
    {"DelayedAnswerMidWay",
     {"--delay", "10/0:2300:1", "--delay", "10/2:1000:1"},
     kSubject,
     layout(ApiCert::Trusted),
     "AUTH_SIGNED",
     "HUMAN_USE",
     "AUTH_PRIVATE_KEY",
     "HUMAN_USE",
     0xFF00110A,
     true,
     true,
     true,
     false,
     "TrustMgr: Transaction Timeout: Cmd = AUTH, SubCmd = 0"},
    // A transaction error ends the run; the start is still released.
    {"FirmwareTransactionError",
     {"--tx-error", "10/2"},
     kSubject,
     layout(ApiCert::Trusted),
     "NO_TRUST",
     "DEMO",
     "NO_TRUST",
     "DEMO",
     0xFFEEEE02,
     false,
     false,
     false,
     true,
     "Invalid Transaction Length detected by firmware."},
};

// Joins the fixture with the table parameter, so that each row gets its own folders, PKI and
// emulator.
class TrustCases : public TrustSession, public ::testing::WithParamInterface<TrustCase> {};

// Runs one row. The session start has to succeed in each of them, even where the handshake fails:
// a failed handshake shows in the levels and the code, not in the return value.
TEST_P(TrustCases, EndWithTheirLevelsAndCodes) {
    const TrustCase& c = GetParam();
    pki.installStores(certs(), c.stores);
    auto options = deviceOptions(c.deviceSubject);
    // The row's extra options go after the common ones and before those that startEmulator() adds,
    // since the emulator's positional values come last.
    options.insert(options.end(), c.deviceExtra.begin(), c.deviceExtra.end());
    ASSERT_EQ(start(options), UNCONFIRMED_SESSION_STARTED_SUCCESS) << getLastDebugString();
    const std::string debug = getLastDebugString();
    EXPECT_NE(debug.find(
                  "StartEnsCommunicationSession() Success!!" +
                  summary(c.ensTrust, c.ensUsage, c.apiTrust, c.apiUsage, c.code, c.authenticated)),
              std::string::npos)
        << debug;
    const auto ids = commandIds(ctl());
    // Both directions count: a command that must not be sent, such as the answer to an ENS that
    // was not verified, fails the case if the device saw it.
    EXPECT_EQ(contains(ids, "10/7"), c.answerSent);
    EXPECT_EQ(contains(ids, "10/11"), c.usageSent);
    EXPECT_EQ(logHas("displayMessageBox() called"), c.messageBox);
    if (c.logLine) {
        EXPECT_TRUE(logHas(c.logLine)) << c.logLine;
    }
}

// The generator replaces the running number with the row's name, as in
// Table/TrustCases.EndWithTheirLevelsAndCodes/FullExchange.
INSTANTIATE_TEST_SUITE_P(Table, TrustCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrustSession, FullExchangeOverTcpAsTheDeviceSeesIt) {
    // Keys of 2048 bits: the ENS certificate payload carries 16 + 256 bytes.
    pki = TestPki(pkiDir.path(), 2048);
    // The stores are installed after pki is replaced, so that the library and the emulator work
    // with the same set of keys.
    pki.installStores(certs());
    ASSERT_EQ(start(deviceOptions()), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    const auto reply = ctl().call("state");
    const auto& state = reply["trust"];
    EXPECT_TRUE(state["api_cert_valid"].asBool());
    EXPECT_TRUE(state["challenge_passed"].asBool());
    EXPECT_EQ(state["usage_level"].asInt(), 1);
    EXPECT_FALSE(state["auth_mode"].asBool());  // the last step turned it off
    const std::size_t der = pki.apiDer().size();
    // The certificate travels in pieces of up to 512 bytes, and adding 511 rounds the division up:
    // 512 bytes need 1023 / 512 = 1 piece, 513 bytes need 1024 / 512 = 2. The next check makes
    // sure no padding is counted.
    EXPECT_EQ(state["api_cert_chunks"].asInt(), static_cast<std::int64_t>((der + 511) / 512));
    EXPECT_EQ(state["api_cert_bytes"].asInt(), static_cast<std::int64_t>(der));
    const auto ids = commandIds(ctl());
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), "5/0");
    EXPECT_FALSE(contains(ids, "4/4"));  // the subject ID is written over USB only
    EXPECT_TRUE(logHas("TrustMgr: ENS certificate message verified, ENS usage = HUMAN_USE"));
    // The lab's key survives the rewrite of the settings file.
    EXPECT_NE(dir.read("TestKestLib.ini").find("SecureConnection=On"), std::string::npos);
}

TEST_F(TrustSession, VirtualUsbWritesTheSubjectIdAndKeepsSecretsOutOfTheLog) {
    pki.installStores(certs());
    ASSERT_EQ(start(deviceOptions(""), true), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    EXPECT_NE(std::string(getLastDebugString()).find("KestSessionAuthenticated = True!!"),
              std::string::npos)
        << getLastDebugString();
    // The configuration's subject ID field: its bytes, a 0 byte, then 0xFF.
    std::vector<std::uint8_t> field(32, 0xFF);
    std::copy_n(kSubject, 9, field.begin());
    field[9] = 0;
    EXPECT_EQ(ctl().call("state")["flash"]["items"]["8185"].asString(), hexDump(field));
    EXPECT_TRUE(ctl().call("state")["trust"]["challenge_passed"].asBool());

    const std::string answer = payloadOf(ctl(), 10, 7);
    ASSERT_EQ(answer.size(), 32u * 3 - 1);
    const std::string text = log();
    EXPECT_EQ(text.find(answer), std::string::npos);
    EXPECT_EQ(text.find(answer.substr(0, 23)), std::string::npos);  // not even in part
    EXPECT_NE(text.find("32 bytes withheld"), std::string::npos);   // the dumps ran
    // Nor the subject's identity: not in the write's dumps ("Enqueue trans = ...")
    // nor in those of the answers to the reads, nor in plain text.
    const std::string subjectHex =
        hexDump(std::vector<std::uint8_t>(field.begin(), field.begin() + 9));
    EXPECT_EQ(text.find(subjectHex.substr(0, 14)), std::string::npos) << subjectHex;
    EXPECT_EQ(text.find(kSubject), std::string::npos);
    EXPECT_NE(text.find("44 bytes withheld"), std::string::npos);  // the write's payload
    for (const std::string& key : {certs() + "/My/api.key", certs() + "/CA/signing.key"}) {
        FILE* f = std::fopen(key.c_str(), "r");
        ASSERT_NE(f, nullptr);
        EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_NE(k, nullptr);
        for (const char* part : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1}) {
            BIGNUM* bn = nullptr;
            ASSERT_EQ(EVP_PKEY_get_bn_param(k, part, &bn), 1);
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
            BN_bn2bin(bn, bytes.data());
            BN_clear_free(bn);
            const std::vector<std::uint8_t> window(bytes.begin() + 8, bytes.begin() + 24);
            EXPECT_EQ(text.find(hexDump(window)), std::string::npos) << key << " " << part;
        }
        EVP_PKEY_free(k);
        const std::string pem =
            pkiDir.read(key == certs() + "/My/api.key" ? "api-key.pem" : "signing-key.pem");
        const std::string line = pem.substr(pem.find('\n') + 1 + 2 * 65, 64);  // a base64 line
        EXPECT_EQ(text.find(line), std::string::npos) << key;
    }
}

// Without the handshake the device must see no command of group 10. Each round has its own
// emulator, so its command list starts empty.
TEST_F(TrustSession, OffSendsOnlyTheVersionsRequestAndTheFaultRead) {
    for (const char* value : {"Off", "Maybe"}) {
        SCOPED_TRACE(value);
        setting(value);
        pki.installStores(certs());
        ASSERT_EQ(start(deviceOptions(), false), UNCONFIRMED_SESSION_STARTED_SUCCESS);
        // An exact match: with the exchange off, no levels are added to the text.
        EXPECT_STREQ(getLastDebugString(), "StartEnsCommunicationSession() Success!!");
        ASSERT_EQ(stopEnsCommunicationSession(0), 0);
        // Read after the stop, which sends the last command, and before the emulator is ended,
        // which would take the list with it.
        EXPECT_EQ(commandIds(ctl()), (std::vector<std::string>{"5/0", "11/0"}));  // + POR
        sim.reset();
        ctlClient.reset();
    }
    // Lower case counts as Off too. No certificate options are given, as none are used; the fault
    // word makes the library send 4/11 between the first command and the last.
    setting("off");
    ASSERT_EQ(start({"--fault-word", "7"}), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);
    EXPECT_EQ(commandIds(ctl()), (std::vector<std::string>{"5/0", "4/11", "11/0"}));
    // The log still holds the line from the round with "Maybe", which was treated as Off but
    // reported.
    EXPECT_TRUE(logHas("SecureConnection = Maybe is neither On nor Off"));
}

TEST_F(TrustSession, StopMidHandshakeReturnsAtOnce) {
    pki.installStores(certs());
    // The device never answers the certificate check (6 s each try).
    auto options = deviceOptions();
    // No count follows the command, unlike the 10/0:1 of the table, so the retries go unanswered
    // too.
    options.insert(options.end(), {"--drop", "10/5"});
    // The start gives up after one second, well inside the first wait of the handshake, which is
    // therefore still running when the stop comes.
    EXPECT_EQ(start(options, false, 1000), METHOD_PROCESSING_TIMEOUT_EXPIRED);
    ASSERT_TRUE(contains(commandIds(ctl()), "10/5"));
    const auto t0 = Clock::now();
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);
    // Two seconds is less than one try of six, so a stop that waited for the pending answer would
    // fail here.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    const auto ids = commandIds(ctl());
    EXPECT_FALSE(contains(ids, "10/6"));  // no step after the stop
    EXPECT_EQ(ids.back(), "11/0");
    EXPECT_TRUE(
        logHas("TrustMgr: handshake ended (the session stops), Cmd = AUTH, SubCmd = 5 dropped"));
}

}  // namespace
