// Trim tables between the ENS and files: the file checks (nothing is sent when
// one fails), the transactions of both directions, the clean-up after every
// failure, and files that are never left half written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "EngineeringTestSupport.h"
#include "base/Failure.h"
#include "engineering/TrimFile.h"
#include "engineering/TrimTableOperations.h"
#include "protocol/wire/MessageIds.h"
#include "support/TempDir.h"

using namespace kesttest;
namespace K = KestLib;

namespace {
constexpr std::size_t kTable = 196;

// Bytes 0 and 2 hold the version that the file check accepts. From byte 4 on the values count up,
// with the default seed from 0x14 to 0xD3 without a repeat, so a shifted or cut table cannot
// compare equal.
std::string table(std::uint8_t seed = 0x10) {
    std::string t(kTable, '\0');
    t[0] = 1;
    t[2] = 3;
    for (std::size_t i = 4; i < kTable; ++i) t[i] = static_cast<char>(seed + i);
    return t;
}

// The same table in the form the simulated device answers with.
Bytes tableBytes() {
    const std::string t = table();
    return {t.begin(), t.end()};
}

// The (main, sub, u16 payload) of each command of a sent transaction.
struct Cmd {
    std::uint16_t main, sub;
    std::size_t payloadSize;
    std::uint32_t firstWord;  // the payload's first two bytes, or 0
    bool operator==(const Cmd&) const = default;
};
// Reduces an image to comparable entries in sending order. A payload shorter than two bytes yields
// 0 instead of being read past its end; a trim write shows as size 198 and first word 196.
std::vector<Cmd> commandsOf(const Bytes& image) {
    std::vector<Cmd> out;
    for (const auto& m : messagesOf(image))
        out.push_back({m.header.commandId, m.header.subCommandId, m.payload.size(),
                       m.payload.size() >= 2 ? K::Wire::readU16(m.payload.data()) : 0u});
    return out;
}

// Undoes the two enables of a write in reverse order: flash writing is switched off first, then
// the master enable.
const std::vector<Cmd> kWriteCleanUp = {{K::SPI_FLASH, K::SPI_FLASH_WRITE_ENABLE, 2, 0},
                                        {K::TEST, K::TEST_MASTER_EN, 2, 0}};
// A read does not enable flash writing, so only the master enable has to be taken back.
const std::vector<Cmd> kReadCleanUp = {{K::TEST, K::TEST_MASTER_EN, 2, 0}};

// Relative file names given to trims resolve inside dir. trims is built on host, so host must stay
// declared before it.
struct TrimRig {
    TempDir dir;
    FakeEngineeringHost host;
    K::TrimTableOperations trims{host};
    LogCapture logs;
};
}  // namespace

TEST(TrimTables, FilesThatFailTheirChecksAreReportedAndLeaveTheEnsUntouched) {
    struct Case {
        std::optional<std::string> content;  // none: no file
        int expected;
        std::string logged;
    };
    const std::string t = table();
    // Only byte 2 differs and the size stays right, so this case gets past the size check and
    // fails on the version.
    std::string wrongVersion = t;
    wrongVersion[2] = 2;
    // The size is reported exactly up to 99 surplus bytes (196 + 99 = 295); from 100 surplus bytes
    // on the message stays at "296 (or more)", however long the file is.
    const Case cases[] = {
        {std::nullopt, TRIM_FILE_NOT_FOUND, "Cannot find the trim file {path}, please check"},
        {"", TRIM_FILE_NOT_CORRECT_SIZE, "required 196 bytes, it only has 0 bytes.  Please"},
        {t.substr(0, 195), TRIM_FILE_NOT_CORRECT_SIZE, "it only has 195 bytes.  Please check"},
        {t + "x", TRIM_FILE_NOT_CORRECT_SIZE, "required 196 bytes, it has 197 bytes.  Please"},
        {t + std::string(99, 'x'), TRIM_FILE_NOT_CORRECT_SIZE, "it has 295 bytes.  Please"},
        {t + std::string(100, 'x'), TRIM_FILE_NOT_CORRECT_SIZE, "it has 296 (or more) bytes."},
        {t + std::string(500, 'x'), TRIM_FILE_NOT_CORRECT_SIZE, "it has 296 (or more) bytes."},
        {wrongVersion, TRIM_FILE_NOT_CORRECT_TABLE_VERSION,
         "is not the correct Table Version of 0x01-0x03, please check the file name provided."},
    };
    for (const Case& c : cases) {
        // A new rig for each case keeps log lines and sent transactions of one case from
        // satisfying the checks of the next.
        TrimRig rig;
        if (c.content) rig.dir.write("trims.bin", *c.content);
        EXPECT_EQ(rig.trims.writeTrimsFromFile("trims.bin", 100), c.expected) << c.logged;
        EXPECT_TRUE(rig.host.sent().empty()) << c.logged;
        std::string logged = c.logged;
        // The folder differs with every rig, so the full path is filled in here; 6 is the length
        // of "{path}".
        if (const auto at = logged.find("{path}"); at != std::string::npos)
            logged.replace(at, 6, rig.dir.file("trims.bin"));
        EXPECT_TRUE(rig.logs.contains(logged)) << logged;
    }
}

TEST(TrimTables, WriteSendsTheTableInOneTransactionAndThenTheCleanUp) {
    TrimRig rig;
    rig.dir.write("trims.bin", table());
    ASSERT_EQ(rig.trims.writeTrimsFromFile("trims.bin", 100), 0);
    const auto sent = rig.host.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].label, "writeTrimsFromFile");
    // The payloads add up to 2 + 2 + 2 + 198 + 0 = 204 bytes; the other 48 are the transaction
    // header and five message headers.
    EXPECT_EQ(sent[0].image.size(), 252u);
    // The order matters: both enables come first, and the erase precedes the write because
    // programming flash can clear bits but not set them again. The trim init comes last, when the
    // new table is in place.
    EXPECT_EQ(commandsOf(sent[0].image),
              (std::vector<Cmd>{{K::TEST, K::TEST_MASTER_EN, 2, 1},
                                {K::SPI_FLASH, K::SPI_FLASH_WRITE_ENABLE, 2, 1},
                                {K::SPI_FLASH, K::SPI_FLASH_ERASE_SUBSECTOR, 2, 0x1FFE},
                                {K::SPI_FLASH, K::SPI_FLASH_WRITE_TRIMS, 198, 196},
                                {K::SPI_FLASH, K::SPI_FLASH_CALL_TRIM_INIT, 0, 0}}));
    // Message 3 is the trim write; its first two bytes are the byte count, so the table starts
    // after them.
    const auto trims = messagesOf(sent[0].image).at(3).payload.subspan(2);
    EXPECT_EQ(std::string(trims.begin(), trims.end()), table());
    EXPECT_EQ(sent[1].label, "writeTrimsFromFile clean up");
    EXPECT_EQ(commandsOf(sent[1].image), kWriteCleanUp);
    // Fresh commands: the clean-up's messages never share a number with the first's.
    for (const auto& a : messagesOf(sent[0].image))
        for (const auto& b : messagesOf(sent[1].image))
            EXPECT_NE(a.header.sequenceNum, b.header.sequenceNum);
}

TEST(TrimTables, TheCleanUpIsSentAfterEveryFailureAndTheFirstFailureIsReturned) {
    struct Case {
        bool write;
        std::size_t failingSend;  // index of the send that fails
        bool timeout;             // else a device error
        int expected;
    };
    // A device error comes back with its 32 bits unchanged as a signed int: 0xFEEEEF00 becomes
    // -17895680.
    const int flashError = static_cast<int>(0xFEEEEF00u);
    // A write makes two sends: 0 the table transaction, 1 the clean-up. A read makes three: 0 the
    // master enable, 1 the table request, 2 the clean-up. When the work itself succeeded, a
    // failing clean-up still decides the result.
    const Case cases[] = {
        {true, 0, true, METHOD_PROCESSING_TIMEOUT_EXPIRED},
        {true, 0, false, flashError},
        {true, 1, true, METHOD_PROCESSING_TIMEOUT_EXPIRED},  // the clean-up itself
        {false, 0, true, METHOD_PROCESSING_TIMEOUT_EXPIRED},
        {false, 0, false, flashError},
        {false, 1, true, METHOD_PROCESSING_TIMEOUT_EXPIRED},
        {false, 1, false, flashError},
        {false, 2, false, flashError},  // the clean-up itself
    };
    for (const Case& c : cases) {
        TrimRig rig;
        rig.dir.write("trims.bin", table());
        rig.host.device = [&](std::size_t i, const Bytes& image) -> std::optional<Bytes> {
            if (i == c.failingSend) {
                // Giving no answer at all is how the simulated device plays a timeout.
                if (c.timeout) return std::nullopt;
                return errorAnswer(image, 0xFEEEEF00u);
            }
            // The table request needs a full table in its answer; otherwise the size check would
            // fail the read and hide the failure under test.
            if (!c.write && commandsOf(image).at(0).sub == K::SPI_FLASH_READ_TRIMS)
                return answerWithPayload(image, tableBytes());
            return answerTo(image);
        };
        const int result = c.write ? rig.trims.writeTrimsFromFile("trims.bin", 50)
                                   : rig.trims.readTrimsToFile("out.bin", 0, 50);
        const std::string what = (c.write ? "write, send " : "read, send ") +
                                 std::to_string(c.failingSend) + (c.timeout ? " timeout" : "");
        EXPECT_EQ(result, c.expected) << what;
        const auto sent = rig.host.sent();
        ASSERT_FALSE(sent.empty());
        // The last send is checked, not a fixed index, because the number of sends depends on
        // where the failure falls.
        EXPECT_EQ(sent.back().label,
                  c.write ? "writeTrimsFromFile clean up" : "readTrimsToFile clean up")
            << what;
        EXPECT_EQ(commandsOf(sent.back().image), c.write ? kWriteCleanUp : kReadCleanUp) << what;
        // A read that times out returns at once: its table request is not sent.
        if (!c.write && c.failingSend == 0 && c.timeout) {
            // The two sends are the master enable that got no answer and the clean-up.
            EXPECT_EQ(sent.size(), 2u);
        }
    }
}

TEST(TrimTables, ReadRejectsATableOfAnotherSizeBeforeWritingTheFile) {
    TrimRig rig;
    rig.host.device = [](std::size_t, const Bytes& image) {
        // The answer carries 200 bytes where a table has 196, so the read must stop at the size
        // check.
        if (commandsOf(image).at(0).sub == K::SPI_FLASH_READ_TRIMS)
            return std::optional<Bytes>(answerWithPayload(image, Bytes(200, 7)));
        return std::optional<Bytes>(answerTo(image));
    };
    EXPECT_EQ(rig.trims.readTrimsToFile("out.bin", 0, 100), TRIM_FILE_NOT_CORRECT_SIZE);
    EXPECT_FALSE(std::filesystem::exists(rig.dir.file("out.bin")));
    // The logged counts include 8 bytes beyond the table: 196 + 8 = 204 expected, 200 + 8 = 208
    // received.
    EXPECT_TRUE(rig.logs.contains(
        "The Read Trims command did not return the expected 204 bytes, but byte count = 208"));
    EXPECT_EQ(rig.host.sent().back().label, "readTrimsToFile clean up");
}

TEST(TrimTables, ReadSendsTheOptionAndWritesOverTheStartOfALongerFile) {
    TrimRig rig;
    const std::string tail(104, 'T');
    // The old file has 196 + 104 = 300 bytes; the table must replace the first 196 and leave the
    // tail as it was.
    rig.dir.write("out.bin", std::string(196, 'o') + tail);
    ::chmod(rig.dir.file("out.bin").c_str(), 0640);
    rig.host.device = [](std::size_t, const Bytes& image) {
        if (commandsOf(image).at(0).sub == K::SPI_FLASH_READ_TRIMS)
            return std::optional<Bytes>(answerWithPayload(image, tableBytes()));
        return std::optional<Bytes>(answerTo(image));
    };
    ASSERT_EQ(rig.trims.readTrimsToFile("out.bin", 7, 100), 0);
    EXPECT_EQ(rig.dir.read("out.bin"), table() + tail);
    struct stat st {};
    ASSERT_EQ(::stat(rig.dir.file("out.bin").c_str(), &st), 0);
    // The mask drops the file type bits; the permissions set before the read must survive it.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const auto sent = rig.host.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(commandsOf(sent[0].image), (std::vector<Cmd>{{K::TEST, K::TEST_MASTER_EN, 2, 1}}));
    // The option is sent as a four-byte number, lowest byte first, so 7 becomes 7, 0, 0, 0.
    const auto option = messagesOf(sent[1].image).at(0).payload;
    EXPECT_EQ(Bytes(option.begin(), option.end()), (Bytes{7, 0, 0, 0}));
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rig.dir.path()), {}), 1);
}

TEST(TrimTables, ReadIntoAPlaceThatCannotHoldTheFileFailsAfterTheCleanUp) {
    TrimRig rig;
    // A folder already has the target name, so the table arrives from the device but cannot be
    // stored.
    std::filesystem::create_directory(rig.dir.file("taken"));
    rig.host.device = [](std::size_t, const Bytes& image) {
        if (commandsOf(image).at(0).sub == K::SPI_FLASH_READ_TRIMS)
            return std::optional<Bytes>(answerWithPayload(image, Bytes(196, 1)));
        return std::optional<Bytes>(answerTo(image));
    };
    // A failure to store the table is thrown, not returned as a code. The clean-up must have been
    // sent by then, or the device would be left with its master enable on.
    EXPECT_THROW(rig.trims.readTrimsToFile("taken", 0, 100), K::KestError);
    EXPECT_EQ(rig.host.sent().back().label, "readTrimsToFile clean up");
    EXPECT_TRUE(std::filesystem::is_directory(rig.dir.file("taken")));
}

// Something there that holds no table (a FIFO would block the reader, a device
// never ends) is named for what it is, not reported missing; nothing is sent.
TEST(TrimTables, AFileThatIsNotARegularFileIsSaidToBeSo) {
    struct Case {
        const char* kind;
        // An ASSERT in one of these functions leaves only that function, so the test body goes on
        // after a failed set-up.
        std::function<void(const std::string& path)> make;
    };
    // The third entry is a link to /dev/null and is reported as a character device, so the check
    // judges what a link leads to.
    const Case cases[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
        {"a character device",
         [](const std::string& p) { std::filesystem::create_symlink("/dev/null", p); }},
    };
    for (const Case& c : cases) {
        TrimRig rig;
        c.make(rig.dir.file("trims.bin"));
        // The code is the same as for a missing file; only the log text tells the two apart.
        EXPECT_EQ(rig.trims.writeTrimsFromFile("trims.bin", 100), TRIM_FILE_NOT_FOUND) << c.kind;
        EXPECT_TRUE(rig.host.sent().empty()) << c.kind;
        EXPECT_TRUE(rig.logs.contains("The trim file " + rig.dir.file("trims.bin") +
                                      " is not a regular file but " + c.kind +
                                      ", please check the file name provided."))
            << c.kind;
        EXPECT_FALSE(rig.logs.contains("Cannot find the trim file")) << c.kind;
    }
}

// A read into a folder that others may write never follows a symbolic link
// there (someone else may have put it there to have another file replaced); in
// the owner's own folder a link leads to the file it names.
TEST(TrimTables, ReadIntoAFolderOthersMayWriteNeverFollowsALinkThere) {
    struct Case {
        mode_t folderMode;
        bool followed;
    };
    // Owner only, group-writable, and writable by everyone with the sticky bit: the sticky bit
    // does not make a link acceptable.
    for (const Case c : {Case{0700, true}, Case{0770, false}, Case{01777, false}}) {
        // The trace prints the mode in decimal: 448 for 0700, 504 for 0770 and 1023 for 01777.
        SCOPED_TRACE(c.folderMode);
        TrimRig rig;
        // The link's target lies in a second folder, so the mode set below applies to the folder
        // of the link and not to that of the target.
        const kesttest::TempDir elsewhere(false);
        const std::string victim = elsewhere.file("victim.bin");
        elsewhere.write("victim.bin", "keep me");
        const std::string link = rig.dir.file("out.bin");
        std::filesystem::create_symlink(victim, link);
        ::chmod(rig.dir.path().c_str(), c.folderMode);
        rig.host.device = [](std::size_t, const Bytes& image) {
            if (commandsOf(image).at(0).sub == K::SPI_FLASH_READ_TRIMS)
                return std::optional<Bytes>(answerWithPayload(image, tableBytes()));
            return std::optional<Bytes>(answerTo(image));
        };
        if (c.followed) {
            EXPECT_EQ(rig.trims.readTrimsToFile("out.bin", 0, 100), 0);
            // The old content is shorter than a table, so nothing of it may remain.
            EXPECT_EQ(elsewhere.read("victim.bin"), table());
        } else {
            EXPECT_THROW(rig.trims.readTrimsToFile("out.bin", 0, 100), K::KestError);
            EXPECT_EQ(elsewhere.read("victim.bin"), "keep me");
            EXPECT_EQ(rig.host.sent().back().label, "readTrimsToFile clean up");
        }
        // Whether followed or refused, the link itself must stay and not be replaced by a regular
        // file.
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        // Nothing but the link is left in the folder.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rig.dir.path()), {}), 1);
    }
}

TEST(TrimTables, ReadOntoAFifoRefusesItWithoutBlocking) {
    TrimRig rig;
    // Nothing reads from this FIFO, so an ordinary open for writing would hang the test instead of
    // failing it.
    ASSERT_EQ(::mkfifo(rig.dir.file("out.bin").c_str(), 0600), 0);
    rig.host.device = [](std::size_t, const Bytes& image) {
        if (commandsOf(image).at(0).sub == K::SPI_FLASH_READ_TRIMS)
            return std::optional<Bytes>(answerWithPayload(image, tableBytes()));
        return std::optional<Bytes>(answerTo(image));
    };
    // The exception is caught by hand because its text is checked too, which EXPECT_THROW does not
    // do.
    try {
        rig.trims.readTrimsToFile("out.bin", 0, 100);
        ADD_FAILURE() << "a FIFO was written";
    } catch (const K::KestError& e) {
        EXPECT_NE(std::string(e.what()).find("is not a regular file but a FIFO"), std::string::npos)
            << e.what();
    }
    struct stat st {};
    // lstat looks at the entry itself without following links; the FIFO must still be there and
    // not have been replaced by a file.
    ASSERT_EQ(::lstat(rig.dir.file("out.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
