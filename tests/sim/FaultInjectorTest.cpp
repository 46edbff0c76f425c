// Fault rules: their text form, what they do to responses and writes, and
// their determinism.

#include <gtest/gtest.h>

#include "DeviceFixture.h"
#include "protocol/wire/MessageIds.h"
#include "sim/FaultInjector.h"

using namespace simtest;
using namespace KestLib;
using kestsim::FaultInjector;

// add returns an empty string for an accepted rule and a message otherwise, so both loops compare
// with "". The first table covers optional counts, the * wildcard and omitted arguments.
TEST(FaultInjector, ParsesRulesAndRefusesBadOnes) {
    FaultInjector f;
    for (const auto& [kind, arg] :
         std::vector<std::pair<std::string, std::string>>{{"drop", "5/0"},
                                                          {"drop", "1/*:2"},
                                                          {"delay", "0/4:300"},
                                                          {"error", "1/22:0xFEEEEE1D:1"},
                                                          {"tx-error", "1/22"},
                                                          {"tx-error", "1/22:0xFFEEEE01:3"},
                                                          {"close-after", "11/0"},
                                                          {"reset-after", "99/0:1"},
                                                          {"garbage", "5"},
                                                          {"garbage", "5:2"},
                                                          {"split", "1"},
                                                          {"split-at", "3,10"},
                                                          {"skip-samples", "4"},
                                                          {"skip-samples", "4:10"},
                                                          {"repeat-samples", ""},
                                                          {"repeat-samples", "7"}}) {
        EXPECT_EQ(f.add(kind, arg), "") << kind << " " << arg;
    }
    // Each entry breaks one rule of the form: a missing or non-numeric part, a count or size of 0,
    // an empty split position, an unknown kind, or one field too many.
    for (const auto& [kind, arg] :
         std::vector<std::pair<std::string, std::string>>{{"drop", "5"},
                                                          {"drop", "5/x"},
                                                          {"drop", "5/0:0"},
                                                          {"delay", "0/4"},
                                                          {"error", "1/22:zz"},
                                                          {"garbage", "0"},
                                                          {"split", "0"},
                                                          {"split-at", "3,,4"},
                                                          {"skip-samples", ""},
                                                          {"explode", "1"},
                                                          {"drop", "5/0:1:2"}}) {
        EXPECT_NE(f.add(kind, arg), "") << kind << " " << arg;
    }
    // The 16 accepted rules are all listed, and the 11 refused ones left nothing behind.
    EXPECT_EQ(f.describe().size(), 16u);
}

TEST(FaultInjector, CommandRulesFireAsOftenAsTheirCount) {
    FaultInjector f;
    f.add("error", "1/22:0xFEEEEE1D:2");
    f.add("tx-error", "5/*");
    EXPECT_EQ(f.commandFault(1, 21).kind, FaultInjector::CommandFault::Kind::None);
    // Asking uses up the rule: this call and the next take its two firings, and the third finds
    // nothing left. The call for 1/21 above matched no rule and took none.
    EXPECT_EQ(f.commandFault(1, 22).code, 0xFEEEEE1Du);
    EXPECT_EQ(f.commandFault(1, 22).kind, FaultInjector::CommandFault::Kind::Error);
    EXPECT_EQ(f.commandFault(1, 22).kind, FaultInjector::CommandFault::Kind::None);
    // A rule without a count keeps firing, so both calls match through the wildcard. With no code
    // in the rule, the invalid-length error is the default.
    EXPECT_EQ(f.commandFault(5, 7).kind, FaultInjector::CommandFault::Kind::TransactionError);
    EXPECT_EQ(f.commandFault(5, 7).code, COM_PROC::COM_ERR_INVALID_TRANSACTION_LEN);
}

TEST(FaultInjector, ShapesWritesWithGarbageAndSplits) {
    const Bytes tx(20, 0x3A);
    FaultInjector split;
    // The numbers are offsets into the write and not piece sizes: cutting 20 bytes at 3 and 10
    // gives pieces of 3, 7 and 10.
    split.add("split-at", "3,10");
    const auto parts = split.shapeWrite(tx);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].size(), 3u);
    EXPECT_EQ(parts[1].size(), 7u);
    EXPECT_EQ(parts[2].size(), 10u);

    FaultInjector bytes;
    bytes.add("split", "1");
    // Here the number is the piece size, so 20 bytes become 20 writes.
    EXPECT_EQ(bytes.shapeWrite(tx).size(), 20u);

    // Two injectors share a seed and the third differs, so the garbage can be compared for both
    // cases.
    FaultInjector a(42), b(42), c(43);
    for (auto* f : {&a, &b, &c}) f->add("garbage", "16:1");
    const auto ga = a.shapeWrite(tx), gb = b.shapeWrite(tx), gc = c.shapeWrite(tx);
    // The garbage is a write of its own, placed before the unchanged transaction.
    ASSERT_EQ(ga.size(), 2u);
    EXPECT_EQ(ga[0], gb[0]);  // the seed decides the garbage
    EXPECT_NE(ga[0], gc[0]);
    for (const auto v : ga[0]) EXPECT_NE(v, 0xFF);  // never the start of a header
    EXPECT_EQ(a.shapeWrite(tx).size(), 1u);         // the count is used up
}

using FaultsOnDevice = DeviceFixture;

TEST_F(FaultsOnDevice, AnswersAChosenErrorOrATransactionErrorWithoutRunningTheCommand) {
    faults.add("error", "2/1:0xFEEEEE80");
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_REG, {0, 0, 1, 0, 9}), 0xFEEEEE80u);
    // The register still holds 0 and not 9: the error is given in place of running the command.
    EXPECT_EQ(model->senseRegisters().value(0, 0, 1), 0);
    faults.clear();
    faults.add("tx-error", "2/1:0xFFEEEE01");
    // The rule names the second message, yet the whole transaction gets one error answer and the
    // ping's answer is missing too.
    const auto t = transact({{PING, PING_ONLY, {}}, {SENSE, SENSE_WRITE_REG, {0, 0, 1, 0, 9}}});
    ASSERT_EQ(t.messages.size(), 1u);
    EXPECT_EQ(t.messages[0].header.commandId, 0xBBEE);
    EXPECT_EQ(t.messages[0].errorCode(), 0xFFEEEE01u);
    // The write did not take effect this time either, although its transaction was received.
    EXPECT_EQ(model->senseRegisters().value(0, 0, 1), 0);
}
