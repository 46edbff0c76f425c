// How long a record published into the shared-memory ring takes to reach a
// reader in another process, against a pipe between two processes in the same
// run: the same 520-byte payload, interleaved in one loop (a ring record, then
// half a period later a pipe write), at 1000 records a second. The reader
// waits with kest_ring.h's futex wait, or with its opt-in low-latency wait
// (kest_ring_set_low_latency, spin 20 us). Two placements: the producer and
// the readers on neighbouring cores, and on cores far apart. Reported: median
// and p99 of each, their p99 ratio (target: ring <= 1.2 x pipe; low-latency
// p99 <= 20 us), the cores used, and the CPU share of the ring's reader
// process (getrusage over its wall time; target <= 5 % for the low-latency
// wait at 1 kHz).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../tools/ring-reader/kest_ring.h"
#include "sense/SM_Utility.h"

namespace {

constexpr std::int64_t kPeriodNs = 1000000;  // 1 kHz
constexpr long kSpinUs = 20;

std::int64_t nowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepUntil(std::int64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

bool readAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

double cpuNs() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e9 +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e3);
}

// A reader child: `count` latencies (ns), then its CPU ns and wall ns, to `out`.
[[noreturn]] void ringReader(const std::string& name, int count, bool lowLatency, int cpu,
                             int ready, int out) {
    pinTo(cpu);
    kest_ring r;
    if (kest_ring_open(&r, name.c_str()) != 0) ::_exit(2);
    if (lowLatency) kest_ring_set_low_latency(&r, kSpinUs);
    std::uint64_t w = 0;
    if (kest_ring_write_index(&r, &w) == 0) r.next = w;
    const char ok = 'k';
    (void)!::write(ready, &ok, 1);
    std::vector<std::int64_t> ns;
    ns.reserve(static_cast<std::size_t>(count));
    const double cpu0 = cpuNs();
    const std::int64_t wall0 = nowNs();
    kest_record rec;
    while (static_cast<int>(ns.size()) < count) {
        if (kest_ring_read(&r, &rec) > 0) {
            std::int64_t sent = 0;
            std::memcpy(&sent, rec.data, sizeof sent);
            ns.push_back(nowNs() - sent);
            continue;
        }
        kest_ring_wait(&r, 1000000);
    }
    ns.push_back(static_cast<std::int64_t>(cpuNs() - cpu0));
    ns.push_back(nowNs() - wall0);
    (void)!::write(out, ns.data(), ns.size() * sizeof(std::int64_t));
    ::_exit(0);
}

[[noreturn]] void pipeReader(int in, int count, int cpu, int ready, int out) {
    pinTo(cpu);
    const char ok = 'k';
    (void)!::write(ready, &ok, 1);
    std::vector<std::int64_t> ns;
    ServerModel::SenseData rec;
    const double cpu0 = cpuNs();
    const std::int64_t wall0 = nowNs();
    for (int i = 0; i < count && readAll(in, &rec, sizeof rec); ++i) {
        std::int64_t sent = 0;
        std::memcpy(&sent, rec.data, sizeof sent);
        ns.push_back(nowNs() - sent);
    }
    ns.push_back(static_cast<std::int64_t>(cpuNs() - cpu0));
    ns.push_back(nowNs() - wall0);
    (void)!::write(out, ns.data(), ns.size() * sizeof(std::int64_t));
    ::_exit(0);
}

struct Result {
    std::vector<double> us;
    double cpuShare = 0;
};

Result collect(pid_t child, int fd, int count) {
    std::vector<std::int64_t> ns(static_cast<std::size_t>(count) + 2);
    Result r;
    if (readAll(fd, ns.data(), ns.size() * sizeof(std::int64_t))) {
        for (int i = 0; i < count; ++i) r.us.push_back(static_cast<double>(ns[i]) / 1000.0);
        r.cpuShare = static_cast<double>(ns[count]) / static_cast<double>(ns[count + 1]);
    }
    ::waitpid(child, nullptr, 0);
    return r;
}

// Arg 0: 0 futex wait, 1 low-latency wait. Arg 1: 0 neighbouring cores, 1 far apart.
void BM_RingRecordToReaderInAnotherProcess(benchmark::State& state) {
    const bool lowLatency = state.range(0) != 0;
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    const int producerCpu = 0;
    const int readerCpu = state.range(1) == 0 ? 1 : static_cast<int>(std::max(1L, cores - 1));
    const int pipeCpu = state.range(1) == 0 ? std::min(2, static_cast<int>(cores - 1))
                                            : static_cast<int>(std::max(1L, cores - 2));
    const std::string name = "/kest-bench-ring-wait-" + std::to_string(::getpid());
    ServerModel::SM_Utility ring{name};
    ring.setupIpcProducer();
    if (!ring.producesSharedMemory()) {
        state.SkipWithError("the shared-memory ring could not be made");
        return;
    }
    const int count = static_cast<int>(state.max_iterations);
    int ready[2], ringOut[2], pipeOut[2], data[2];
    if (::pipe(ready) != 0 || ::pipe(ringOut) != 0 || ::pipe(pipeOut) != 0 || ::pipe(data) != 0)
        return;
    const pid_t ringChild = ::fork();
    if (ringChild == 0) ringReader(name, count, lowLatency, readerCpu, ready[1], ringOut[1]);
    const pid_t pipeChild = ::fork();
    if (pipeChild == 0) pipeReader(data[0], count, pipeCpu, ready[1], pipeOut[1]);
    char c[2];
    if (!readAll(ready[0], c, 2)) {
        state.SkipWithError("the reader processes did not start");
        return;
    }
    pinTo(producerCpu);
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    ServerModel::SenseData record;
    std::int64_t tick = nowNs() + kPeriodNs;
    for (auto _ : state) {
        sleepUntil(tick);
        std::int64_t now = nowNs();
        std::memcpy(record.data, &now, sizeof now);
        ring.writeSamples({&record, 1});
        ring.wakeReaders();  // as the receive thread does at the end of each read
        sleepUntil(tick + kPeriodNs / 2);
        now = nowNs();
        std::memcpy(record.data, &now, sizeof now);
        (void)!::write(data[1], &record, sizeof record);
        tick += kPeriodNs;
    }
    const Result r = collect(ringChild, ringOut[0], count);
    const Result p = collect(pipeChild, pipeOut[0], count);
    for (int fd :
         {ready[0], ready[1], ringOut[0], ringOut[1], pipeOut[0], pipeOut[1], data[0], data[1]})
        ::close(fd);
    ring.closeIpcProducer();
    ring.unlinkName();
    state.counters["ring_median_us"] = percentile(r.us, 0.5);
    state.counters["ring_p99_us"] = percentile(r.us, 0.99);
    state.counters["pipe_median_us"] = percentile(p.us, 0.5);
    state.counters["pipe_p99_us"] = percentile(p.us, 0.99);
    state.counters["ratio_p99_to_pipe"] =
        percentile(p.us, 0.99) > 0 ? percentile(r.us, 0.99) / percentile(p.us, 0.99) : 0;
    state.counters["ring_reader_cpu_pct"] = 100.0 * r.cpuShare;
    state.counters["pipe_reader_cpu_pct"] = 100.0 * p.cpuShare;
    state.counters["cpu_producer"] = producerCpu;
    state.counters["cpu_ring_reader"] = readerCpu;
    state.counters["cpu_pipe_reader"] = pipeCpu;
    state.SetLabel(std::string(lowLatency ? "low-latency wait" : "futex wait") +
                   (state.range(1) == 0 ? ", neighbouring cores" : ", cores far apart"));
}
BENCHMARK(BM_RingRecordToReaderInAnotherProcess)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(3000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
