#pragma once
// ClockFit: the mapping from the device's tic (milliseconds of device time,
// widened to 64 bits) to the host's steady clock, from the arrival times of
// the sample batches. Transport only ever adds delay, so the fit follows the
// lower edge of the points: the tics are cut into bins of binTics, each bin
// keeps its earliest-arriving point (the least delayed), and a least-squares
// line through the minima of the last windowBins bins gives the offset and
// the skew. The spread of the delays above each bin's minimum is the jitter.
//
// Pure and single-threaded: the owner serialises add() and the reads.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace ServerModel {

// host steady-clock ns = hostNs + (tic - tic) x nsPerTic, near the reference.
struct ClockMapping {
    std::uint64_t tic = 0;      // reference tic (widened)
    std::int64_t hostNs = 0;    // host steady clock at the reference tic, ns
    double nsPerTic = 1.0e6;    // host ns per device ms: 1e6 x (1 + skew)
    double skewPpm = 0.0;       // how much faster the device's ms are than the host's, ppm
    double jitterNs = 0.0;      // standard deviation of the arrival delay above the lower edge
    std::uint32_t points = 0;   // bin minima in the fit
    std::uint64_t samples = 0;  // arrivals in the window

    // Host steady-clock ns for a widened tic.
    std::int64_t hostTimeFor(std::uint64_t tic64) const;
    // Widens a 32-bit tic to the 64-bit tic nearest the reference.
    std::uint64_t widen(std::uint32_t tic32) const;
};

class ClockFit {
  public:
    static constexpr std::uint64_t DEFAULT_BIN_TICS = 1000;
    static constexpr std::size_t DEFAULT_WINDOW_BINS = 64;

    explicit ClockFit(std::uint64_t binTics = DEFAULT_BIN_TICS,
                      std::size_t windowBins = DEFAULT_WINDOW_BINS);

    // One arrival: the set with this widened tic reached the host at hostNs.
    // A tic that goes back by more than a window (a new device clock) starts
    // the fit again.
    void add(std::uint64_t tic64, std::int64_t hostNs);
    void reset();
    // The mapping, once a point arrived.
    std::optional<ClockMapping> mapping() const;

  private:
    struct Bin {
        std::uint64_t index = 0;  // tic / binTics
        std::uint64_t minTic = 0;
        std::int64_t minOffset = 0;  // host ns - tic x 1e6 of the earliest point
        std::uint64_t count = 0;
        double sumDelay = 0;    // of (offset - minOffset), as the bin's minimum stood
        double sumDelaySq = 0;  // when each point came: an upper bound of the spread
    };

    std::uint64_t binTics_;
    std::size_t windowBins_;
    std::deque<Bin> bins_;  // ascending bin index
};

}  // namespace ServerModel
