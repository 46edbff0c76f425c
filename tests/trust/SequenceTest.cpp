// The transactions each trust mode sends, and the configuration subject ID field.

#include <gtest/gtest.h>

#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Transaction.h"
#include "protocol/wire/Wire.h"
#include "trust/TrustManager.h"

using namespace ServerModel;
using namespace KestLib;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Checks the transactions that TrustManager::buildTransactionList makes from a SequenceInputs,
// with no device or link involved. stepsOf reduces a list to main ID, sub ID and timeout, so one
// comparison covers content, order and length; payloadOf then gives the bytes of a single entry
// where the IDs alone can't tell two entries apart. The tests go from the plain lists of each mode
// to a full exchange over USB, then to chunk limits and hidden payloads. The last one checks
// configSubjectIdField, whose result the USB exchange also writes.
struct Step {
    int main, sub, timeout;
    // Needed by EXPECT_EQ on vectors of steps; a differing timeout fails a test just as a
    // differing ID does.
    bool operator==(const Step&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Step. A
// failed comparison then prints 5/0@25000 instead of raw bytes.
void PrintTo(const Step& s, std::ostream* os) {
    *os << s.main << "/" << s.sub << "@" << s.timeout;
}

// Looks at the first command of each transaction, which stands for the whole entry.
std::vector<Step> stepsOf(const std::vector<std::shared_ptr<Transaction>>& list) {
    std::vector<Step> out;
    for (const auto& t : list) {
        const auto c = t->getFirstCommand();
        out.push_back({c->getCommandId(), c->getSubCommandId(), t->TransactionTimeout.load()});
    }
    return out;
}

Bytes payloadOf(const std::shared_ptr<Transaction>& t) {
    const auto p = t->getFirstCommand()->payload();
    return Bytes(p.begin(), p.end());
}

// The two selectors differ in their first byte only. This one also heads the payload that writes
// the subject ID.
const Bytes kSubjectSelector = {0xF9, 0x1F, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0};
const Bytes kSsidSelector = {0xFF, 0x1F, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0};

}  // namespace

TEST(TrustSequence, EachModeSendsItsTransactions) {
    // One object serves all the modes below, so a field set for one mode is still set for the
    // next.
    TrustManager::SequenceInputs in;
    in.mode = TrustModes::DEVELOPMENT;
    EXPECT_EQ(stepsOf(TrustManager::buildTransactionList(in)), (std::vector<Step>{{5, 0, 25000}}));

    in.mode = TrustModes::WIFI__USB_TRANSITION;
    const auto transition = TrustManager::buildTransactionList(in);
    EXPECT_EQ(stepsOf(transition), (std::vector<Step>{{5, 0, 25000}, {4, 3, 1000}, {4, 3, 1000}}));
    // Entries 1 and 2 are both 4/3 with the same timeout; only the payload shows which is the
    // subject read and which the SSID read.
    EXPECT_EQ(payloadOf(transition[1]), kSubjectSelector);
    EXPECT_EQ(payloadOf(transition[2]), kSsidSelector);

    // The certificate exchange; over TCP no subject ID is written, and without
    // an API certificate or a usage message their steps are left out.
    for (const TrustModes mode :
         {TrustModes::DEBUG, TrustModes::CERTIFICATE_BASED, TrustModes::MANUFACTURING}) {
        in.mode = mode;
        // An ID is supplied on purpose: the missing write steps are then due to the link, not to a
        // missing ID.
        in.configSubjectId = Bytes(32, 0x41);
        EXPECT_EQ(stepsOf(TrustManager::buildTransactionList(in)),
                  (std::vector<Step>{{5, 0, 25000},
                                     {10, 12, 2000},
                                     {5, 1, 2000},
                                     {10, 0, 2000},
                                     {10, 2, 5000},
                                     {4, 3, 2000},
                                     {4, 3, 2000},
                                     {10, 3, 2000},
                                     {10, 5, 6000},
                                     {10, 6, 6000},
                                     {10, 7, 2000},
                                     {10, 12, 2000}}));
    }
}

TEST(TrustSequence, CertificateExchangeOverUsbWithEverything) {
    TrustManager::SequenceInputs in;
    in.mode = TrustModes::CERTIFICATE_BASED;
    in.usb = true;
    in.configSubjectId = TrustManager::configSubjectIdField("AB");
    in.apiCertificateDer = Bytes(1100, 0x5A);
    in.usageMessage = Bytes(34 + 256, 0x33);
    in.localTimeSeconds = 0x01020304;
    const auto list = TrustManager::buildTransactionList(in);
    EXPECT_EQ(stepsOf(list), (std::vector<Step>{{5, 0, 25000},
                                                {10, 12, 2000},
                                                {5, 1, 2000},
                                                {10, 0, 2000},
                                                {10, 2, 5000},
                                                {4, 0, 500},
                                                {4, 4, 1000},
                                                {4, 0, 500},
                                                {4, 3, 2000},
                                                {4, 3, 2000},
                                                {10, 3, 2000},
                                                {10, 4, 2000},
                                                {10, 4, 2000},
                                                {10, 4, 2000},
                                                {10, 5, 6000},
                                                {10, 6, 6000},
                                                {10, 7, 2000},
                                                {10, 11, 6000},
                                                {10, 12, 2000}}));
    EXPECT_EQ(payloadOf(list[1]), (Bytes{1, 0, 0, 0}));
    EXPECT_TRUE(payloadOf(list[2]).empty());
    EXPECT_EQ(payloadOf(list[3]), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(payloadOf(list[5]), (Bytes{1, 0, 0, 0}));
    Bytes write = kSubjectSelector;
    write.insert(write.end(), in.configSubjectId->begin(), in.configSubjectId->end());
    EXPECT_EQ(payloadOf(list[6]), write);
    EXPECT_EQ(payloadOf(list[7]), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(payloadOf(list[8]), kSubjectSelector);
    EXPECT_EQ(payloadOf(list[9]), kSsidSelector);
    EXPECT_EQ(payloadOf(list[10]), (Bytes{0, 0}));
    // 1100 bytes in chunks at 0, 512, 1024, of payload lengths 516, 516, 80.
    const int offsets[] = {0, 512, 1024}, lengths[] = {516, 516, 80};
    for (int i = 0; i < 3; ++i) {
        const Bytes chunk = payloadOf(list[static_cast<std::size_t>(11 + i)]);
        ASSERT_EQ(chunk.size(), static_cast<std::size_t>(lengths[i]));
        EXPECT_EQ(Wire::readU16(chunk.data()), offsets[i]);
        EXPECT_EQ(Wire::readU16(chunk.data() + 2), lengths[i]);
    }
    EXPECT_TRUE(payloadOf(list[16]).empty());  // filled in from the challenge
    const Bytes usage = payloadOf(list[17]);
    ASSERT_EQ(usage.size(), 2u + 290);
    EXPECT_EQ(Wire::readU16(usage.data()), 290);
    EXPECT_EQ(payloadOf(list[18]), (Bytes{0, 0, 0, 0}));

    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_TRUE(list[i]->HasQueuedSynchBehavior.load()) << i;
        EXPECT_TRUE(list[i]->getFirstCommand()->IsErrorHandlingSpecific) << i;
        // The challenge's answer and the subject ID written; the subject ID read back.
        EXPECT_EQ(list[i]->HasSecretPayload.load(), i == 16 || i == 6) << i;
        EXPECT_EQ(list[i]->getFirstCommand()->HasSecretAnswer, i == 8) << i;
    }
}

TEST(TrustSequence, ACertificateOfWholeChunksSendsNoEmptyChunk) {
    // 1024 is exactly two chunks of 512, the size at which a loop that runs once too often would
    // send a third one without data.
    TrustManager::SequenceInputs in;
    in.mode = TrustModes::CERTIFICATE_BASED;
    in.apiCertificateDer = Bytes(1024, 1);
    int chunks = 0;
    // Comparing the sub ID alone is enough here: 4/4, which shares it, is sent only for a subject
    // ID over USB, and neither is set.
    for (const auto& t : TrustManager::buildTransactionList(in))
        if (t->getFirstSubCommandId() == AUTH_WRITE_API_CERT) ++chunks;
    EXPECT_EQ(chunks, 2);
}

TEST(TrustSequence, TheAnswerToTheChallengeIsNeverShown) {
    TrustManager::SequenceInputs in;
    in.mode = TrustModes::CERTIFICATE_BASED;
    auto list = TrustManager::buildTransactionList(in);
    // With no usage message the list ends in 10/7, 10/12, so the answer is the last but one.
    auto& answer = list[list.size() - 2];
    ASSERT_EQ(answer->getFirstSubCommandId(), AUTH_ANSWER_CHALLENGE);
    // The list is built with this payload empty, so known bytes are put in; shown openly they
    // would read AB-AB.
    answer->getFirstCommand()->setPayloadBytes(Bytes(32, 0xAB));
    const std::string shown = answer->ToString();
    EXPECT_EQ(shown.find("AB-AB"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" 32 bytes withheld"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(0, 2), "FF");  // the headers are shown
}

TEST(TrustSequence, ConfigurationSubjectIdField) {
    struct Case {
        std::string id;
        Bytes field;
    };
    // Builds the expected field separately from the code under test. With terminated set, the text
    // must be shorter than 32 bytes, or the 0 would land past the end.
    auto field = [](std::string text, bool terminated) {
        Bytes f(32, 0xFF);
        std::copy(text.begin(), text.end(), f.begin());
        if (terminated) f[text.size()] = 0;
        return f;
    };
    // The lengths lie below, at and above the 32-byte limit. In the last case the two UTF-8 bytes
    // of one character give a single '?', so three bytes of input fill two of the field.
    const Case cases[] = {
        {"AB", field("AB", true)},  // two bytes, a 0 byte, 29 bytes of 0xFF
        {std::string(40, 'x'), field(std::string(32, 'x'), false)},  // cut, no 0 byte
        {std::string(32, 'y'), field(std::string(32, 'y'), false)},
        {"", field("", true)},             // a 0 byte, then 0xFF
        {"S\xC3\xA9", field("S?", true)},  // non-ASCII text becomes '?'
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrustManager::configSubjectIdField(c.id), c.field) << c.id;
}
