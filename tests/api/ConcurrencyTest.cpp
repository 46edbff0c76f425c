// Functions that any thread may call, called from several threads while the API
// thread replaces what they read: run under AddressSanitizer and ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kestlib.h"
#include "support/FreePort.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"

namespace {

std::string exampleFile() {
    std::string path = KEST_TEST_SOURCE_DIR;
    path.append("/examples/example_config.kcfg");
    return path;
}

// Reads the bytes unchanged because of the binary mode. A file that cannot be opened gives an
// empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The example file with its configuration name and subject ID changed (same lengths).
std::string variantOfExample(const kesttest::TempDir& dir) {
    std::string bytes = readFile(exampleFile());
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"ExampleExperiment", "VariantExperiment"},
          {"SUBJ-0001", "SUBJ-0002"}}) {
        // Only the first occurrence of each text is replaced. Both replacements are as long as the
        // text they replace, so no later byte of the file moves.
        const auto at = bytes.find(from);
        if (at != std::string::npos) bytes.replace(at, from.size(), to);
    }
    const std::string path = dir.file("variant.kcfg");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a caller can load it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

}  // namespace

TEST(AnyThreadFunctions, ReadersSeeWholeTextsWhileTheApiThreadReplacesThem) {
    kesttest::TempDir dir;
    const std::string example = exampleFile();
    const std::string variant = variantOfExample(dir);
    const int port = kesttest::freePort();
    ASSERT_EQ(configureEnsPortNumber(port), 0);  // this thread is the API thread
    // The first load comes before the readers start, because a reader counts a non-zero result
    // from a getter as wrong.
    ASSERT_EQ(configureExperiment(example.c_str()), 0);
    kesttest::SimProcess sim({{"--quiet", "true", "20", "true", "4", std::to_string(port)}});
    ASSERT_TRUE(sim.ready());

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            // The bound ends a reader even if the flag is never seen. The counter also serves as
            // the return code to format, so the expected text changes on each pass.
            for (int i = 0; i < 20000 && !done.load(); ++i) {
                const char* id = nullptr;
                const char* subject = nullptr;
                const char* version = nullptr;
                const char* code = nullptr;
                if (getExperimentId(&id) != 0 || getSubjectId(&subject) != 0 ||
                    getConfigFileVersion(&version) != 0 || getReturnValueString(i, &code) != 0) {
                    ++wrong;
                    continue;
                }
                // The copy is taken at once and compared with the pointer again after the yield,
                // so a text that changes or is freed in between is noticed.
                const std::string idText = id;
                if (idText != "ExampleExperiment" && idText != "VariantExperiment") ++wrong;
                if (std::string(version) != "1.0") ++wrong;
                // Building a string reads the returned text up to its terminator, which gives the
                // sanitizers an access to check.
                const std::string debug = getLastDebugString();
                (void)debug;
                std::this_thread::yield();
                // Still this thread's texts, whatever the others did meanwhile.
                if (idText != id || std::string(code) != "Return Code: 0x" + [i] {
                        char b[16];
                        std::snprintf(b, sizeof b, "%X", static_cast<unsigned>(i));
                        return std::string(b);
                    }())
                    ++wrong;
            }
        });
    }
    // Each round makes 15 loads, with the example on even counts, so it begins and ends on the
    // example before a session is started and stopped under the readers.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 15; ++i) {
            // The texts are replaced on every load; the stimulation channels stay
            // registered from the first one, so later loads report them duplicated.
            const int rc = configureExperiment(i % 2 ? variant.c_str() : example.c_str());
            // EXPECT and not ASSERT while the readers run: an early return would destroy joinable
            // threads, which ends the process.
            EXPECT_TRUE(rc == 0 || rc == CFILE_STIM_CHANNEL_DUPLICATED_ERROR) << rc;
        }
        EXPECT_EQ(startEnsCommunicationSession(0, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS)
            << getLastDebugString();
        EXPECT_EQ(stopEnsCommunicationSession(0), 0);
    }
    // The readers hold references to locals of this test, so they are all joined before it returns
    // and before the count is judged.
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(AnyThreadFunctions, AThreadsLastTextOutlivesTheThread) {
    kesttest::TempDir dir;
    const char* fromThread = nullptr;
    const char* debugFromThread = nullptr;
    // The temporary thread is joined in the same statement, so it has ended before either pointer
    // is read.
    std::thread([&] {
        getReturnValueString(0x7F, &fromThread);
        debugFromThread = getLastDebugString();
    }).join();
    const char* mine = nullptr;
    // A new text is made on this thread after the other has gone. It must not land in the storage
    // the two older pointers refer to.
    ASSERT_EQ(getReturnValueString(1, &mine), 0);
    ASSERT_NE(fromThread, nullptr);
    EXPECT_STREQ(fromThread, "Return Code: 0x7F");
    EXPECT_STREQ(debugFromThread, "{unset}");
    EXPECT_STREQ(mine, "Return Code: 0x1");
}

TEST(AnyThreadFunctions, SampleTextAndBufferStayValidWhileAnotherThreadCalls) {
    processStringArg("held text", 0);
    const char* held = getLastDebugStringTest();
    short* heldBuffer = getShortData3(4);
    ASSERT_STREQ(held, "held text");
    std::thread([] {
        // Longer texts and buffers each time, so a shared buffer would be reallocated.
        for (int i = 1; i <= 200; ++i) {
            // The texts grow from 8 to 1600 characters, and the buffers requested below from 16 to
            // 3200 elements.
            processStringArg(std::string(static_cast<std::size_t>(i) * 8, 'x').c_str(), 0);
            (void)getLastDebugStringTest();
            (void)getShortData3(i * 16);
        }
    }).join();
    EXPECT_STREQ(held, "held text");
    // The four elements hold their own index, 0 to 3, so an overwritten buffer would show.
    for (short i = 0; i < 4; ++i) EXPECT_EQ(heldBuffer[i], i);
}
