// Loading a settings file, as a ratio to reading its bytes in the same run:
//  - BM_ProfileLoad/<sections>: ProfileFile::load and one lookup per section of
//    a file of that many sections with two entries each (40,000 sections: about
//    0.9 MB, near the size bound); counter
//    "ratio_to_read" against readRegularFile of the same file. A linear reader
//    keeps the ratio flat as the file grows (the reader this replaced grew with
//    the square of the sections).
//  - BM_SettingsFileLoad/<sections>: INIFile3, which the library builds at its
//    first call, for files its section-list bound accepts.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/INIFile3.h"
#include "base/ProfileFile.h"
#include "base/RegularFile.h"

namespace {
using Clock = std::chrono::steady_clock;

class SettingsFile {
  public:
    explicit SettingsFile(int sections) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kest-bench-XXXXXX").string();
        folder_ = ::mkdtemp(tmpl.data());
        path_ = folder_ + "/TestKestLib.ini";
        std::ofstream out(path_);
        for (int i = 0; i < sections; ++i)
            out << "[S" << i << "]\nName=\"v " << i % 10 << "\"\nX=" << i % 100 << "\n";
    }
    ~SettingsFile() {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string folder_;
    std::string path_;
};

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Times `load` of the file, each iteration followed by a raw read of its bytes:
// the iteration time is the load's; counter ratio_to_read.
template <class Load>
void timeAgainstRead(benchmark::State& state, const std::string& path, Load load) {
    double loadSeconds = 0, readSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        load();
        const auto t1 = Clock::now();
        auto bytes = KestLib::readRegularFile(path, KestLib::ProfileFile::MAXIMUM_FILE_SIZE);
        benchmark::DoNotOptimize(bytes);
        const auto t2 = Clock::now();
        loadSeconds += seconds(t0, t1);
        readSeconds += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.counters["ratio_to_read"] = readSeconds > 0 ? loadSeconds / readSeconds : 0;
}

void BM_ProfileLoad(benchmark::State& state) {
    const int sections = static_cast<int>(state.range(0));
    const SettingsFile file(sections);
    timeAgainstRead(state, file.path(), [&] {
        KestLib::ProfileFile profile(file.path());
        if (!profile.load()) state.SkipWithError("load failed");
        std::size_t found = 0;
        for (const auto& name : profile.sectionNames())
            found += profile.value(name, "name") ? 1 : 0;
        benchmark::DoNotOptimize(found);
    });
    state.counters["sections"] = sections;
}
BENCHMARK(BM_ProfileLoad)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(40000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SettingsFileLoad(benchmark::State& state) {
    const int sections = static_cast<int>(state.range(0));
    const SettingsFile file(sections);
    timeAgainstRead(state, file.path(), [&] {
        KestLib::INIFile3 ini(file.path());
        benchmark::DoNotOptimize(ini.sections().size());
    });
}
BENCHMARK(BM_SettingsFileLoad)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
