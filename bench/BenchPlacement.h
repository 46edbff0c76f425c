#pragma once
// Where a benchmark's threads run: two CPUs of those the benchmark was started
// on (taskset), chosen from the caches they share as sysfs describes them, so
// that a figure can be measured with the two threads close together and far
// apart, and says where they ran.
//
//  - Placement::Shared: two CPUs that share the closest cache there is between
//    two of the allowed CPUs (SMT siblings share L1/L2, cores of one CCX or
//    die share L3);
//  - Placement::Apart: two CPUs that share no cache; where every allowed pair
//    shares one (one L3 for the whole machine, or a virtual machine that
//    describes it so), the pair that shares only the outermost cache, as far
//    apart in number as there is, and the label says so.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestbench {

// The CPUs this process was started on, read once.
inline const std::vector<int>& startingCpus() {
    static const std::vector<int> cpus = [] {
        std::vector<int> out;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set)) out.push_back(c);
        if (out.empty())
            for (unsigned c = 0; c < std::max(1u, std::thread::hardware_concurrency()); ++c)
                out.push_back(static_cast<int>(c));
        return out;
    }();
    return cpus;
}

// The CPUs in a sysfs list such as "0-3,8".
inline std::vector<int> parseCpuList(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        int a = 0, b = 0;
        if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2) {
            for (int c = a; c <= b; ++c) out.push_back(c);
        } else if (std::sscanf(part.c_str(), "%d", &a) == 1) {
            out.push_back(a);
        }
    }
    return out;
}

// The lowest cache level that CPUs a and b share (1, 2, 3, ...), 0 for none.
inline int sharedCacheLevel(int a, int b) {
    int best = 0;
    for (int index = 0; index < 8; ++index) {
        const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(a) + "/cache/index" +
                                std::to_string(index) + "/";
        std::ifstream levelFile(dir + "level"), listFile(dir + "shared_cpu_list");
        int level = 0;
        std::string list;
        if (!(levelFile >> level) || !std::getline(listFile, list)) continue;
        const std::vector<int> cpus = parseCpuList(list);
        if (std::find(cpus.begin(), cpus.end(), b) != cpus.end() && (best == 0 || level < best))
            best = level;
    }
    return best;
}

enum class Placement { Shared = 0, Apart = 1 };

struct CpuPair {
    int first = 0;
    int second = 0;
    int sharedLevel = 0;       // the cache level they share, 0 none
    bool apartAsAsked = true;  // false: no pair without a shared cache was there
    std::string label() const {
        std::string s = "cpus " + std::to_string(first) + "+" + std::to_string(second) + " (";
        s += sharedLevel ? "share L" + std::to_string(sharedLevel) : std::string("no shared cache");
        if (!apartAsAsked) s += "; no pair without a shared cache here";
        return s + ")";
    }
};

inline CpuPair choosePair(Placement placement) {
    const std::vector<int>& cpus = startingCpus();
    if (cpus.size() < 2) return {cpus[0], cpus[0], 1, placement == Placement::Shared};
    CpuPair best{};
    bool found = false;
    for (std::size_t i = 0; i < cpus.size(); ++i)
        for (std::size_t j = i + 1; j < cpus.size(); ++j) {
            const int level = sharedCacheLevel(cpus[i], cpus[j]);
            const CpuPair p{cpus[i], cpus[j], level, true};
            bool better = !found;
            if (found && placement == Placement::Shared) {
                // The closest shared cache; among equals the lowest numbers.
                better = level != 0 && (best.sharedLevel == 0 || level < best.sharedLevel);
            } else if (found) {
                // No shared cache first, else the outermost, then the farthest apart.
                const auto rank = [](int l) { return l == 0 ? 100 : l; };
                better = rank(level) > rank(best.sharedLevel) ||
                         (rank(level) == rank(best.sharedLevel) &&
                          p.second - p.first > best.second - best.first);
            }
            if (better) {
                best = p;
                found = true;
            }
        }
    if (placement == Placement::Apart) best.apartAsAsked = best.sharedLevel == 0;
    return best;
}

inline void pinThisThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

inline void unpinThisThread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : startingCpus()) CPU_SET(c, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// Percentile p (0..1) of v, nearest rank.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(v.size() - 1, at)];
}

}  // namespace kestbench
