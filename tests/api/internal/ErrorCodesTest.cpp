/*
 * Checks how status codes turn into signed integers and text, how the debug string is stored and
 * handed out, and which thread the exports accept. The code tests need no setup and compare the
 * constants of the public header with those inside the library. The thread test depends on state
 * of the whole process: it needs one where no thread has yet been accepted.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "api/ErrorCodes.h"
#include "api/ExportLayer.h"

using namespace KestLib;

TEST(ErrorCodes, ToIntKeepsTheBits) {
    // The same 32 bits read as signed: 0xFF000013 is 4278190099, and less 2^32 that is -16777197.
    EXPECT_EQ(ErrorCodes::toInt(0xFF000013u), -16777197);
    EXPECT_EQ(ErrorCodes::toInt(0xFFFFFFFFu), -1);
    EXPECT_EQ(ErrorCodes::toInt(ErrorCodes::METHOD_SECOND_THREAD_ERROR),
              METHOD_SECOND_THREAD_ERROR);
}

TEST(ErrorCodes, MessageTableAndTextForm) {
    EXPECT_EQ(ErrorCodes::getErrorMessage(0), "The method was exercised fully and successfully.");
    EXPECT_EQ(ErrorCodes::getErrorMessage(-16777200),
              "This method is incomplete and not fully implemented.");
    EXPECT_EQ(ErrorCodes::getErrorMessage(5), "Invalid Code Provided = [5]");
    // A code without a message is shown in signed decimal, whereas returnValueString() below
    // prints its bits in hex.
    EXPECT_EQ(ErrorCodes::getErrorMessage(-16777197), "Invalid Code Provided = [-16777197]");
    const std::pair<int, const char*> texts[] = {
        {0, "Return Code: 0x0"},
        {1, "Return Code: 0x1"},
        {2, "Return Code: 0x2"},
        {-16777200, "Return Code: 0xFF000010"},
        {ErrorCodes::toInt(0xFEEEEE1C), "Return Code: 0xFEEEEE1C"}};
    for (auto [code, text] : texts) EXPECT_EQ(ErrorCodes::returnValueString(code), text);
}

TEST(ErrorCodes, TableHasEveryNameOnceAndSharedValuesAsDocumented) {
    std::set<std::string_view> names;
    // insert() reports false for a name already in the set. Only names must be unique; values may
    // be shared, as the next checks show.
    for (const auto& e : ErrorCodes::table()) EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_EQ(RAW_CMD_PROCESSING_UNEXPECTED_CMD_ID, RAW_CMD_PROCESSING_UNEXPECTED_SUB_CMD_ID);
    EXPECT_EQ(ErrorCodes::toInt(ErrorCodes::RAW_CMD_PROCESSING_UNEXPECTED_CMD_ID), -14679807);
    EXPECT_EQ(SESSION_ALREADY_STARTED_OK, METHOD_SUCCESS_MORE_SAMPLES_AVAIL);
    EXPECT_EQ(KESTLIB_WARNING_START_CODE, AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING);
    EXPECT_EQ(APICodes::DURATION_DELTA_BIT_MASK, static_cast<int>(0x80000000u));
    EXPECT_EQ(APICodes::VALID_VALUE_PULSE_FREQUENCY_ARRAY_SIZE, 65526);
}

TEST(DebugString, SnapshotIsAsciiAndEmptyIsAnEmptyCString) {
    Export::DebugString d;
    EXPECT_STREQ(d.snapshot(), "{unset}");
    d.set("caf\xC3\xA9 ok");
    // The two UTF-8 bytes of the accented letter become one question mark, not two.
    EXPECT_STREQ(d.snapshot(), "caf? ok");
    d.set("");
    EXPECT_STREQ(d.snapshot(), "");
    d.append("A");
    d.append("B");
    EXPECT_EQ(d.get(), "AB");
}

TEST(ThreadRule, ExactlyOneOfTwoRacingThreadsBecomesTheApiThread) {
    std::atomic<int> go{0};
    bool refused[2] = {};
    std::thread a([&] {
        // Each thread counts itself in and spins until both have, so that the two calls run as
        // close together as possible.
        go++;
        while (go < 2) {
        }
        refused[0] = Export::checkThreadError();
    });
    std::thread b([&] {
        go++;
        while (go < 2) {
        }
        refused[1] = Export::checkThreadError();
    });
    a.join();
    b.join();
    EXPECT_NE(refused[0], refused[1]);
    EXPECT_TRUE(Export::checkThreadError());  // this thread is a third one
}
