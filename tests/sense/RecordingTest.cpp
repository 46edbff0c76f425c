// Recording files: direct and through the RAM store, read back; a second
// recording armed while one is open; a stimulation file armed alone; files
// that cannot be created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "SenseTestSupport.h"
#include "sense/DataRecording.h"
#include "support/TempDir.h"

using namespace kesttest;
using ServerModel::DataRecording;

namespace {
// Builds the text a finished recording should hold: a line per sample set with the tic, then that
// set's test value for each channel. A comma follows the last value too, and lines end in CR LF.
// With firstTic 100, 8 sets and 3 channels, the lines run from tic 100 to tic 107.
std::string expectedLines(std::uint32_t firstTic, int sets, int channels) {
    std::string out;
    for (int s = 0; s < sets; ++s) {
        const std::uint32_t tic = firstTic + static_cast<std::uint32_t>(s);
        out += std::to_string(tic) + ",";
        for (int c = 0; c < channels; ++c) out += std::to_string(testValue(tic, c)) + ",";
        out += "\r\n";
    }
    return out;
}
}  // namespace

// Runs the same steps with and without the RAM store, on fresh objects each time, because both
// ways must leave the same file behind.
TEST(Recording, LinesReachTheFileDirectlyOrWhenRamRecordingStops) {
    for (const bool useRam : {false, true}) {
        SCOPED_TRACE(useRam ? "RAM" : "direct");
        TempDir dir;
        QueueRig rig(3);
        DataRecording rec(rig.queue);
        ASSERT_EQ(rec.setDataFileNames("sense.csv", std::nullopt, useRam), 0);
        // Four sets starting at tic 100, then four starting at 104, make up the eight consecutive
        // lines expected after the stop.
        rig.feed(streamMessage(100, 3, 4));
        rig.feed(streamMessage(104, 3, 4));
        if (useRam) {
            // In RAM mode the lines are held back until the stop, so the file still reads as empty
            // after two messages.
            EXPECT_EQ(dir.read("sense.csv"), "");
        }
        rec.stopLoggingData();
        EXPECT_EQ(dir.read("sense.csv"), expectedLines(100, 8, 3));
        rig.feed(streamMessage(108, 3, 1));  // after the stop: not recorded
        EXPECT_EQ(dir.read("sense.csv"), expectedLines(100, 8, 3));
        // A second recording armed the same way holds its own lines only.
        ASSERT_EQ(rec.setDataFileNames("sense.csv", std::nullopt, useRam), 0);
        rig.feed(streamMessage(200, 3, 2));
        rec.stopLoggingData();
        // Only tics 200 and 201 remain: arming the same name again replaces the old content
        // instead of appending to it.
        EXPECT_EQ(dir.read("sense.csv"), expectedLines(200, 2, 3));
    }
}

TEST(Recording, ArmingAgainWritesOutAndClosesTheEarlierFilesFirst) {
    TempDir dir;
    QueueRig rig(2);
    DataRecording rec(rig.queue);
    ASSERT_EQ(rec.setDataFileNames("first.csv", "first-stim.txt", true), 0);
    rec.appendStimData("note 1\n");
    rig.feed(streamMessage(1, 2, 3));
    // No stop comes between the two recordings. The first one still has its lines in RAM here, so
    // this call must write them out before it switches files, or tics 1 to 3 would be lost.
    ASSERT_EQ(rec.setDataFileNames("second.csv", std::nullopt, false), 0);
    EXPECT_EQ(dir.read("first.csv"), expectedLines(1, 3, 2));
    EXPECT_EQ(dir.read("first-stim.txt"), "note 1\n");
    rig.feed(streamMessage(4, 2, 1));
    rec.stopLoggingData();
    EXPECT_EQ(dir.read("second.csv"), expectedLines(4, 1, 2));
    // The later message and the stop went to the second file only.
    EXPECT_EQ(dir.read("first.csv"), expectedLines(1, 3, 2));
}

TEST(Recording, AStimulationFileArmedAloneIsWrittenAndClosedAtTheStop) {
    TempDir dir;
    QueueRig rig(2);
    DataRecording rec(rig.queue);
    ASSERT_EQ(rec.setDataFileNames(std::nullopt, "stim.txt", false), 0);
    rec.appendStimData("a");
    rec.appendStimData("b");
    rec.stopLoggingData();
    EXPECT_FALSE(rec.isRecording());
    EXPECT_EQ(dir.read("stim.txt"), "ab");
    rig.queue.setSampleCount(77);
    // The stimulation file name outlives the stop: starting again opens the same file anew, so the
    // earlier "ab" is gone and only the start line, headed by the queue's sample count 77, is
    // left.
    rec.startLoggingData(true, true, false);
    rec.stopLoggingData();
    EXPECT_EQ(dir.read("stim.txt"), "77, Start Uplink (StimNow: True, Reverse: False)\n");
}

TEST(Recording, NewFilesAreReadableByTheirOwnerOnly) {
    TempDir dir;
    // Even a permissive umask gives other users no way into a subject's samples.
    const mode_t before = ::umask(0);
    QueueRig rig(2);
    DataRecording rec(rig.queue);
    // The result is kept and checked only after the umask is restored. A failing ASSERT returns
    // from the test at once and would leave the whole process with umask 0.
    const int result = rec.setDataFileNames("sense.csv", "stim.txt", false);
    rig.feed(streamMessage(1, 2, 2));
    rec.stopLoggingData();
    ::umask(before);
    ASSERT_EQ(result, 0);
    for (const char* name : {"sense.csv", "stim.txt"}) {
        SCOPED_TRACE(name);
        // The braces zero the structure. The mask 0777 below drops the file type bits, so only the
        // permissions are compared.
        struct stat st {};
        ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(dir.read("sense.csv"), expectedLines(1, 2, 2));
}

TEST(Recording, NoNamesRecordNothing) {
    TempDir dir;
    QueueRig rig(2);
    DataRecording rec(rig.queue);
    // Arming without a name counts as success, not as an error.
    ASSERT_EQ(rec.setDataFileNames(std::nullopt, std::nullopt, false), 0);
    rig.feed(streamMessage(1, 2, 3));
    rec.stopLoggingData();
    EXPECT_FALSE(rec.isRecording());
}

TEST(Recording, AFileThatCannotBeCreatedIsAnExecutionFailure) {
    TempDir dir;
    QueueRig rig(2);
    DataRecording rec(rig.queue);
    LogCapture logs;
    // The parent folder does not exist, so creating the file fails. The caller gets an error code
    // rather than an exception, and the two log lines are written once each.
    EXPECT_EQ(rec.setDataFileNames("no/such/folder/s.csv", std::nullopt, false),
              static_cast<int>(METHOD_EXECUTION_EXCEPTION));
    EXPECT_EQ(logs.count("setDataFileNames exception, e = "), 1u);
    EXPECT_EQ(logs.count("setDataFileNames returning error METHOD_EXECUTION_EXCEPTION"), 1u);
    rig.feed(streamMessage(1, 2, 3));  // nothing installed is left behind
    EXPECT_FALSE(rec.isRecording());
}
