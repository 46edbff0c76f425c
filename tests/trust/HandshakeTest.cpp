// The handshake step by step against the device model: what each answer does
// to the levels, the message boxes it raises, and how a run ends.

#include <kestlib.h>

#include <algorithm>

#include "TrustFixture.h"
#include "protocol/wire/MessageIds.h"

using namespace trusttest;
using namespace KestLib;
using kesttest::LogCapture;

namespace {

bool has(const std::vector<std::pair<int, int>>& ids, int main, int sub) {
    return std::find(ids.begin(), ids.end(), std::make_pair(main, sub)) != ids.end();
}
std::size_t countOf(const std::vector<std::pair<int, int>>& ids, int main, int sub) {
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), std::make_pair(main, sub)));
}
// Produces dashed upper-case hex, such as "01-0A", with which the text shown to the user is
// searched. The buffer holds a dash, two digits and the terminator.
std::string hex(const Bytes& b) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? "-%02X" : "%02X", b[i]);
        out += buf;
    }
    return out;
}

class Handshake : public TrustFixture {};

}  // namespace

// Follows a complete run in which everything succeeds and fixes its exact message sequence. The
// tests after it change one condition each.
TEST_F(Handshake, CertificateExchangeOverUsbWritesAndMatchesTheSubjectId) {
    config.subjectId.reset();  // the host writes it
    start(TrustModes::CERTIFICATE_BASED, true);
    finish();
    EXPECT_EQ(trust->EnsTrustLevel(), ENSTrustLevel::AUTH_SIGNED);
    EXPECT_EQ(trust->EnsUsageLevel(), UsageLevel::HUMAN_USE);
    EXPECT_EQ(trust->ApiTrustLevel(), APITrustLevel::AUTH_PRIVATE_KEY);
    EXPECT_EQ(trust->ApiUsageLevel(), UsageLevel::HUMAN_USE);
    EXPECT_TRUE(trust->KestSessionAuthenticated());
    EXPECT_EQ(trust->LastErrorCode(), 0u);
    EXPECT_EQ(host.signals.load(), 1);
    EXPECT_TRUE(protocolHost.viewImpl.boxes().empty());

    const Bytes field = TrustManager::configSubjectIdField("SUBJ-7");
    EXPECT_EQ(trust->EnsSubjectID(), field);
    EXPECT_TRUE(trust->EnsSubjectIDvalid());
    // Read back from the device model's flash, to show that the ID was stored there and not just
    // kept by the TrustManager.
    EXPECT_EQ(device->inspect([](auto& m) { return m.flash().item(0x1FF9); }), field);
    const Bytes versions = device->inspect([](auto& m) { return m.versionsBlock(); });
    // The firmware version is in bytes 0 to 3 of the versions block and the FPGA version in bytes
    // 10 to 13, so at least 14 bytes are needed for both.
    EXPECT_EQ(trust->EnsFwVersion(), Bytes(versions.begin(), versions.begin() + 4));
    EXPECT_EQ(trust->EnsFpgaVersion(), Bytes(versions.begin() + 10, versions.begin() + 14));
    EXPECT_TRUE(trust->EnsIcStatusIsvalid());

    const auto ids = received();
    // Rounds up to whole chunks of 512 bytes: 512 bytes give 1 chunk and 513 give 2. The list
    // below has one {10, 4} entry for each chunk.
    const std::size_t chunks = (pki().apiDer().size() + 511) / 512;
    std::vector<std::pair<int, int>> expected = {{5, 0}, {10, 12}, {5, 1}, {10, 0}, {10, 2}, {4, 0},
                                                 {4, 4}, {4, 0},   {4, 3}, {4, 3},  {10, 3}};
    expected.insert(expected.end(), chunks, {10, 4});
    expected.insert(expected.end(), {{10, 5}, {10, 6}, {10, 7}, {10, 11}, {10, 12}});
    EXPECT_EQ(ids, expected);

    // The plaintext of the challenge reached the device, and no callback.
    const Bytes answer = device->inspect([](auto& m) {
        // If the device never got the answer, the empty result fails the size check below instead
        // of letting the search pass for lack of anything to find.
        for (const auto& r : m.commands().records())
            if (r.mainId == AUTH && r.subId == AUTH_ANSWER_CHALLENGE) return r.payload;
        return Bytes{};
    });
    ASSERT_EQ(answer.size(), 32u);
    bool withheld = false;
    for (const auto& shown : protocolHost.viewImpl.commandData()) {
        // Searching for the first 8 bytes instead of all 32 also catches output that shows only
        // the beginning of the secret.
        EXPECT_EQ(shown.find(hex(Bytes(answer.begin(), answer.begin() + 8))), std::string::npos);
        // Collects over all callbacks: at least one has to show the placeholder, which proves the
        // answer did pass through the view and was replaced there.
        withheld = withheld || shown.find("32 bytes withheld") != std::string::npos;
    }
    EXPECT_TRUE(withheld);
}

struct EnsCertCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work on
    // the payload alone.
    void (*edit)(Bytes& payload);
    bool verified;
};
void PrintTo(const EnsCertCase& c, std::ostream* os) {
    *os << c.name;
}

class EnsCertificate : public Handshake, public ::testing::WithParamInterface<EnsCertCase> {};

TEST_P(EnsCertificate, IsTrustedOnlyWhenWhole) {
    const auto& c = GetParam();
    start(TrustModes::CERTIFICATE_BASED, false,
          [&](Device& d) { d.edit(AUTH, AUTH_GET_ENS_CERT, c.edit); });
    finish();
    // A certificate that fails leaves the ENS at NO_TRUST with DEMO use. The API side then stops
    // at AUTH_NO_PRIVATE_KEY, because the step that would prove the private key is not sent.
    EXPECT_EQ(trust->EnsTrustLevel(),
              c.verified ? ENSTrustLevel::AUTH_SIGNED : ENSTrustLevel::NO_TRUST);
    EXPECT_EQ(trust->EnsUsageLevel(), c.verified ? UsageLevel::HUMAN_USE : UsageLevel::DEMO);
    // Without a verified ENS the challenge is not answered.
    EXPECT_EQ(trust->ApiTrustLevel(),
              c.verified ? APITrustLevel::AUTH_PRIVATE_KEY : APITrustLevel::AUTH_NO_PRIVATE_KEY);
    EXPECT_EQ(has(received(), AUTH, AUTH_ANSWER_CHALLENGE), c.verified);
}

// The payload has a 16-bit offset at byte 0, a 16-bit length at byte 2 and the data from byte 4.
// As sent, the length is 144, so changing byte 4 alters the first signed usage byte.
INSTANTIATE_TEST_SUITE_P(
    Payloads, EnsCertificate,
    ::testing::Values(
        // 16 usage bytes and a 128-byte signature (the test keys are small).
        EnsCertCase{"AsSent", [](Bytes& p) { ASSERT_EQ(Wire::readU16(p.data() + 2), 144); }, true},
        EnsCertCase{"LengthOf512",
                    [](Bytes& p) {
                        // The payload grows along with its length field, so this case is not
                        // rejected merely for being shorter than it claims.
                        p.resize(4 + 512, 0);
                        Wire::writeU16(p.data() + 2, 512);
                    },
                    false},
        EnsCertCase{"OffsetOf16", [](Bytes& p) { Wire::writeU16(p.data(), 16); }, false},
        EnsCertCase{"ShorterThanItsLength", [](Bytes& p) { p.pop_back(); }, false},
        EnsCertCase{"UsageChangedAfterSigning", [](Bytes& p) { p[4] = 2; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same missing trust that withholds the answer in certificate-based mode does not do so here:
// the API reaches its top level while the ENS stays at NO_TRUST.
TEST_F(Handshake, DebugModeAnswersWithoutAVerifiedEnsCertificate) {
    config.failBadEnsSignature = true;
    start(TrustModes::DEBUG);
    finish();
    EXPECT_EQ(trust->EnsTrustLevel(), ENSTrustLevel::NO_TRUST);
    EXPECT_EQ(trust->ApiTrustLevel(), APITrustLevel::AUTH_PRIVATE_KEY);
}

// The development levels come from the mode and not from any exchange, so the session must not
// count as authenticated.
TEST_F(Handshake, DevelopmentModeSendsTheVersionsRequestOnly) {
    start(TrustModes::DEVELOPMENT);
    finish();
    EXPECT_EQ(received(), (std::vector<std::pair<int, int>>{{5, 0}}));
    EXPECT_EQ(trust->EnsTrustLevel(), ENSTrustLevel::DEVELOPMENT);
    EXPECT_EQ(trust->EnsUsageLevel(), UsageLevel::DEVELOPMENT);
    EXPECT_EQ(trust->ApiTrustLevel(), APITrustLevel::DEVELOPMENT);
    EXPECT_EQ(trust->ApiUsageLevel(), UsageLevel::DEVELOPMENT);
    EXPECT_FALSE(trust->KestSessionAuthenticated());
    EXPECT_FALSE(trust->haveKestApiUsageMsg());  // the signing key was not touched
}

TEST_F(Handshake, TransitionModeReadsTheFlashItemsAndDoesNotSignal) {
    start(TrustModes::WIFI__USB_TRANSITION);
    trust->waitForCompletion();
    EXPECT_EQ(received(), (std::vector<std::pair<int, int>>{{5, 0}, {4, 3}, {4, 3}}));
    // No signal is raised in this mode, so its end cannot be recognised by the session-start
    // signal.
    EXPECT_EQ(host.signals.load(), 0);
    EXPECT_EQ(trust->EnsSubjectID(), TrustManager::configSubjectIdField("SUBJ-7"));
}

TEST_F(Handshake, ShortVersionsResponseLeavesTheVersionsZero) {
    start(TrustModes::DEVELOPMENT, false, [](Device& d) {
        // With 13 bytes the FPGA version lacks its last byte. The firmware version is complete but
        // must stay zero too, so a short response is never used in part.
        d.edit(VER_STATUS, VER_STATUS_VERSIONS, [](Bytes& p) { p.resize(13); });
    });
    finish();
    EXPECT_EQ(trust->EnsFwVersion(), Bytes(4, 0));
    EXPECT_EQ(trust->EnsFpgaVersion(), Bytes(4, 0));
}

TEST_F(Handshake, FaultListsLeaveTheEndWordOutOfShortLists) {
    for (const std::size_t words : {2u, 32u}) {
        SCOPED_TRACE(words);
        LogCapture log;
        config.faultWords.clear();
        for (std::uint32_t i = 1; i <= words; ++i) config.faultWords.push_back(i);
        start(TrustModes::DEVELOPMENT);
        finish();
        // Two faults give 4 * (2 + 1) = 12 bytes with the end word. With 32 faults the 128 bytes
        // are full and there is no end word, so a reader must stop at the size as well.
        const std::size_t bytes = words < 32 ? 4 * (words + 1) : 128;  // a 0 word ends a short list
        EXPECT_EQ(trust->EnsFaults().size(), bytes);
        // Indexes start at 0 and values are in hex: two faults end with Fault[1] = 0x2, and 32 end
        // with Fault[31] = 0x20. The next check makes sure the end word is not logged as a fault.
        EXPECT_TRUE(log.contains(fmt::format("   Fault[{}] = 0x{:X}", words - 1, words)));
        EXPECT_FALSE(log.contains(fmt::format("Fault[{}]", words)));
        // Called by hand so that the next pass starts afresh. GoogleTest calls it again after the
        // test, so it has to cope with running twice.
        TearDown();
    }
}

struct TransactionErrorCase {
    std::uint32_t code;
    const char* text;
};

TEST_F(Handshake, TransactionErrorEndsTheRunWithItsMessageBox) {
    const TransactionErrorCase cases[] = {
        {0xFFEEEE02,
         "Invalid Transaction Length detected by firmware.\nMost likely a problem with firmware "
         "processing a partial transaction."},
        {0xFFEEEE01, "Invalid Transaction Code detected by firmware."},
        {0xFEEEEE1C, "\nFirmware lockout due to incomplete or unexpected hardware conditions!!"},
        {0x12345678, "Unknown Transaction Error Code reported by firmware."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The view outlives each pass and keeps its boxes, so the new one is counted relative to
        // what was there before.
        const std::size_t before = protocolHost.viewImpl.boxes().size();
        host.signals = 0;
        start(TrustModes::CERTIFICATE_BASED, false,
              [&](Device& d) { d.addFault("tx-error", fmt::format("10/2:0x{:X}", c.code)); });
        finish();
        // The device's code is passed on unchanged, even when it is an unknown one such as
        // 0x12345678.
        EXPECT_EQ(trust->LastErrorCode(), c.code);
        EXPECT_EQ(host.signals.load(), 1);  // the start is released all the same
        const auto ids = received();
        EXPECT_EQ(ids.back(), std::make_pair(10, 2));  // nothing after the rejected step
        const auto boxes = protocolHost.viewImpl.boxes();
        ASSERT_EQ(boxes.size(), before + 1);
        EXPECT_EQ(boxes.back().caption, "Transaction Error");
        EXPECT_EQ(
            boxes.back().message,
            std::string("Transaction Error Bit set, throwing out entire transaction!!\n") + c.text);
        EXPECT_TRUE(boxes.back().errorIcon);
        TearDown();
    }
}

TEST_F(Handshake, ErrorResponseRaisesNoLevelAndShowsItsBox) {
    config.failUntrustedApiCert = true;
    start(TrustModes::CERTIFICATE_BASED);
    finish();
    // A rejected API certificate leaves NO_TRUST, which is lower than the AUTH_NO_PRIVATE_KEY
    // reached when only the challenge goes unanswered.
    EXPECT_EQ(trust->ApiTrustLevel(), APITrustLevel::NO_TRUST);
    EXPECT_EQ(trust->ApiUsageLevel(), UsageLevel::DEMO);
    const std::size_t chunks = (pki().apiDer().size() + 511) / 512;
    const auto boxes = protocolHost.viewImpl.boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes[0].caption, "AUTHENICATION ERROR!!");
    // The transaction number depends on the size of the certificate: two chunks would make it 10,
    // three would make it 11.
    EXPECT_EQ(boxes[0].message, fmt::format("Command error: FEEEEF10 Transaction: {}", 8 + chunks));
}

TEST_F(Handshake, AStepThatTimesOutIsSkippedOnceAndTheRunGoesOn) {
    LogCapture log;
    start(TrustModes::CERTIFICATE_BASED, false, [](Device& d) { d.addFault("drop", "10/0"); });
    finish();
    EXPECT_TRUE(trust->KestSessionAuthenticated());
    // The time-out stays recorded although the session was authenticated, so a non-zero error code
    // alone does not mean that the handshake failed.
    EXPECT_EQ(trust->LastErrorCode(),
              static_cast<std::uint32_t>(SESSION_SECURITY_TRANSACTION_TIMEOUT));
    // Withdrawn when skipped: its retries hold back no later step.
    EXPECT_EQ(countOf(received(), AUTH, AUTH_SET_TIME), 1u);
    EXPECT_TRUE(log.contains("TrustMgr: Transaction Timeout: Cmd = AUTH, SubCmd = 0"));
}

// Both calls end a run that is waiting for an answer. They differ in the signal: stop releases
// whoever waits for the session start, and supersede stays silent.
TEST_F(Handshake, StopAndSupersedeEndTheRunAtOnce) {
    for (const bool superseded : {false, true}) {
        SCOPED_TRACE(superseded);
        host.signals = 0;
        start(TrustModes::CERTIFICATE_BASED, false,
              [](Device& d) { d.addFault("drop", "10/5"); });  // 6 s per try
        // Waits until the API certificate message has reached the device, so the run is well under
        // way when it is ended.
        ASSERT_TRUE(kesttest::eventually([&] { return has(received(), AUTH, AUTH_API_CERT); }));
        const auto t0 = std::chrono::steady_clock::now();
        if (superseded)
            trust->supersede();
        else
            trust->stop();
        trust->waitForCompletion();
        // Well inside the step's own time-out: nothing was waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        EXPECT_EQ(host.signals.load(), superseded ? 0 : 1);
        EXPECT_FALSE(has(received(), AUTH, AUTH_GET_CHALLENGE));
        // The unanswered transaction has to be withdrawn too, or its retries would go on after the
        // run is over.
        EXPECT_TRUE(cm->transactionQueue().empty());
        TearDown();
    }
}

TEST_F(Handshake, ALinkThatIsGoneEndsTheRunBeforeTheNextStep) {
    LogCapture log;
    start(TrustModes::CERTIFICATE_BASED, true, [](Device& d) { d.addFault("drop", "4/0:1"); });
    ASSERT_TRUE(kesttest::eventually([&] { return has(received(), SPI_FLASH, 0); }));
    // The current link is swapped while the handshake waits for its flash answer. The new link is
    // present, but the run belongs to the old one and must not write to a different device.
    links.set(std::make_shared<kesttest::FakeLink>(true));  // another link now
    finish();
    EXPECT_FALSE(has(received(), SPI_FLASH, SPI_FLASH_WRITE));
    EXPECT_TRUE(log.contains("TrustMgr: the link of this handshake is gone"));
    // The waiting start is released even though the handshake was cut short.
    EXPECT_EQ(host.signals.load(), 1);
}
