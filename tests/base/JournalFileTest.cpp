// The append-only journal: owner-only, one line each, written by its own
// thread, and a file that cannot be written reported once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "base/JournalFile.h"
#include "base/KestLogger.h"
#include "support/TempDir.h"

TEST(JournalFile, AppendsOwnerOnlyLinesAndReportsAFileItCannotOpenOnce) {
    kesttest::TempDir dir;
    dir.write("j.txt", "earlier\n");
    ::chmod(dir.file("j.txt").c_str(), 0644);
    {
        KestLib::JournalFile journal([&] { return dir.file("j.txt"); });
        journal.write("first");  // this thread waits for its line
        EXPECT_EQ(dir.read("j.txt"), "earlier\nfirst\n");
        std::thread receiver([&] {
            KestLib::KestLogger::setThreadWaitsForOutputs(false);  // only queues
            journal.write("second");
        });
        receiver.join();
        journal.flush(std::chrono::seconds(5));
        EXPECT_EQ(dir.read("j.txt"), "earlier\nfirst\nsecond\n");
        EXPECT_EQ(journal.problem(), "");
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("j.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    KestLib::JournalFile missing([&] { return dir.file("no/such/folder/j.txt"); });
    missing.write("lost");
    EXPECT_NE(missing.problem().find("cannot open"), std::string::npos) << missing.problem();
    EXPECT_NE(missing.takeNewProblem(), "");
    EXPECT_EQ(missing.takeNewProblem(), "");  // told once
    missing.write("lost too");                // never a failure of the caller
}
