// kest-sense-soak: streams 256 channels at 1000 Hz from the device emulator
// through the exported functions for a while and checks every sample set
// against the emulator's seeded source: no set may be lost, repeated, reordered
// or altered, the library's loss counters must stay 0, and the process's memory
// must stay flat.
//
//   kest-sense-soak [--seconds N]      (default 60; scripts/soak.sh runs 600)
//
// The library launches kest-ens-sim from its own folder (seed 1, 50 ms writes).
// Prints a progress line every 10 s and a summary; exit status 0 when every
// check held, 1 otherwise.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kestlib.h"
#include "sim/SyntheticSource.h"

namespace {
using Clock = std::chrono::steady_clock;
// Also the stride of the value buffer, so it must equal the channel count that the default sensing
// configuration delivers.
constexpr int kChannels = 256;
// Must equal the seed given to configureEnsSimulatorOptions below, or the comparison would count
// good samples as altered.
constexpr std::uint64_t kEmulatorSeed = 1;  // what kest-ens-sim uses unless told otherwise

// The first two fields of statm are total and resident size in pages. With 4096-byte pages the
// factor is 4, so 5000 resident pages give 20000 kB.
long residentKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}
}  // namespace

// Starts a session, then reads sets until the time is up, comparing each tic with the one before
// and each value with what SyntheticSource computes for that channel and tic. A failed read ends
// the loop early but still passes through the shutdown and the summary, and makes the verdict
// FAILED.
int main(int argc, char** argv) {
    int seconds = 60;
    const char* usage =
        "usage: kest-sense-soak [--seconds N] [--help]\n"
        "Streams 256 channels at 1000 Hz from the device emulator (which the library\n"
        "launches) through the exported functions and checks every sample set against\n"
        "the emulator's seeded source: none lost, repeated, reordered or altered, the\n"
        "library's loss counters 0, the process's memory flat. A progress line every\n"
        "10 s, then a summary.\n"
        "\n"
        "options:\n"
        "  --seconds N  how long to stream (default 60; scripts/soak.sh runs 600)\n"
        "  --help       show this text and exit\n"
        "\n"
        "exit status: 0 every check held; 1 otherwise; 2 bad arguments\n";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
        // A --seconds without a value after it falls through to the unknown-argument error.
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "kest-sense-soak: unknown argument %s\n%s", argv[i], usage);
            return 2;
        }
    }
    // Zero, negative and non-numeric values all end up as one second, since atoi gives 0 for text
    // such as "abc".
    if (seconds < 1) seconds = 1;
    // Objects of its own: a library process running beside the soak keeps its ring.
    if (!std::getenv("KEST_SHM_NAME_SUFFIX"))
        ::setenv("KEST_SHM_NAME_SUFFIX", (".soak-" + std::to_string(::getpid())).c_str(), 1);
    std::string dataDir;
    // dataDir stays empty when the caller supplied a folder, and the cleanup at the end relies on
    // that to remove only a folder created here.
    if (!std::getenv("KEST_DATA_DIR")) {
        char tmpl[] = "/tmp/kest-soak-XXXXXX";
        dataDir = ::mkdtemp(tmpl);
        ::setenv("KEST_DATA_DIR", dataDir.c_str(), 1);
    }

    configureEnsPortNumber(0);
    configureEnsSimulatorOptions(1, 50);
    int rc = startEnsCommunicationSession(1, 0, 0, 10000);
    // An unconfirmed start is accepted as well; the checks on the samples then decide the result.
    if (rc != 0 && rc != UNCONFIRMED_SESSION_STARTED_SUCCESS) {
        std::fprintf(stderr, "session did not start: %s\n", getLastDebugString());
        stopEnsSimulator();
        return 1;
    }
    configureExperiment(nullptr);  // default sensing: 256 channels, 2 sets per message, 1000 Hz
    startSensing(3000);

    std::vector<unsigned> tics(1000);
    std::vector<short> values(1000 * kChannels);
    std::uint64_t sets = 0, gaps = 0, repeats = 0, altered = 0;
    unsigned last = 0;
    bool first = true;
    long rssAtWarmUp = 0, rssMax = 0;
    const auto t0 = Clock::now();
    auto nextReport = t0 + std::chrono::seconds(10);
    const auto end = t0 + std::chrono::seconds(seconds);
    bool readFailed = false;
    while (Clock::now() < end) {
        // Goes in as the room in the buffers, in sets, and comes back as the number delivered, so
        // it has to be set again before each call.
        unsigned n = 1000;
        rc = getNextSampleSet(kChannels, &n, tics.data(), values.data(), 200);
        if (rc != 0 && rc != 1) {
            std::fprintf(stderr, "getNextSampleSet returned 0x%X: %s\n", static_cast<unsigned>(rc),
                         getLastDebugString());
            readFailed = true;
            break;
        }
        for (unsigned i = 0; i < n; ++i) {
            const unsigned tic = tics[i];
            if (!first) {
                // With last 7, tic 10 adds 2 lost sets (8 and 9). A step back to 5 wraps in
                // unsigned arithmetic to 4294967293, so reordering also fails the run. The wrap of
                // the tic itself from 4294967295 to 0 counts as consecutive.
                if (tic == last)
                    ++repeats;
                else if (tic != last + 1)
                    gaps += tic - last - 1;
            }
            first = false;
            last = tic;
            // Values lie set by set: channel 3 of set 2 is at 2 * 256 + 3 = 515. The expected
            // value depends on the tic, not on the position in the stream, so one gap does not
            // make all later sets look altered.
            for (int c = 0; c < kChannels; ++c)
                if (values[i * kChannels + c] !=
                    kestsim::SyntheticSource::value(kEmulatorSeed, c, tic))
                    ++altered;
        }
        sets += n;
        const auto now = Clock::now();
        // Taken once, as 0 means not yet measured. The warm-up is 5 s for long runs and shorter
        // for brief ones: 4 s of streaming gives 4 / 4 + 1 = 2 s.
        if (!rssAtWarmUp && now - t0 > std::chrono::seconds(std::min(5, seconds / 4 + 1)))
            rssAtWarmUp = residentKb();
        rssMax = std::max(rssMax, residentKb());
        if (now >= nextReport) {
            // Advances from the planned time, not from now, so late passes do not make the reports
            // drift.
            nextReport += std::chrono::seconds(10);
            std::printf(
                "%5.0f s  %9llu sets  lost %llu  repeated %llu  altered %llu  "
                "dropped %d  duplicated %d  rss %ld kB\n",
                std::chrono::duration<double>(now - t0).count(),
                static_cast<unsigned long long>(sets), static_cast<unsigned long long>(gaps),
                static_cast<unsigned long long>(repeats), static_cast<unsigned long long>(altered),
                t_getDroppedSampleCount(), t_getDuplicatedSampleCount(), residentKb());
            std::fflush(stdout);
        }
    }
    // Time and loss counters are taken before the shutdown, so stopping neither lowers the
    // measured rate nor affects the counts.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const int dropped = t_getDroppedSampleCount();
    const int duplicated = t_getDuplicatedSampleCount();
    stopSensing(1000);
    stopEnsCommunicationSession(5000);
    stopEnsSimulator();

    // Memory is flat when it grew by less than 4 MB after the warm-up.
    const long growth = rssAtWarmUp ? rssMax - rssAtWarmUp : 0;
    // Guards against a stream that is correct but too slow or silent. One second is allowed for
    // the start and 10 percent for the rate: a 60 s run needs at least 0.9 * 1000 * 59 = 53100
    // sets.
    const bool enough = static_cast<double>(sets) >= 0.9 * 1000.0 * (elapsed - 1.0);
    const bool ok = !readFailed && gaps == 0 && repeats == 0 && altered == 0 && dropped == 0 &&
                    duplicated == 0 && growth < 4096 && enough;
    std::printf("\nsoak of %.0f s at %d channels, 1000 Hz: %llu sets (%.0f per second)\n", elapsed,
                kChannels, static_cast<unsigned long long>(sets),
                static_cast<double>(sets) / elapsed);
    std::printf(
        "  lost %llu, repeated %llu, altered values %llu; library counts: dropped %d, "
        "duplicated %d\n",
        static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(repeats),
        static_cast<unsigned long long>(altered), dropped, duplicated);
    std::printf("  resident memory after warm-up %ld kB, at most %ld kB (growth %ld kB)\n",
                rssAtWarmUp, rssMax, growth);
    std::printf("%s\n", ok ? "PASSED" : "FAILED");
    // Runs after the session and the emulator have been stopped, and only for the temporary folder
    // made above.
    if (!dataDir.empty()) std::system(("rm -rf '" + dataDir + "'").c_str());
    return ok ? 0 : 1;
}
