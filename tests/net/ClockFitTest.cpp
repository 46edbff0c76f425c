// The tic-to-host clock fit: it follows the lower edge of the arrival times
// (transport only adds delay), so offset and skew come out right however the
// delays spread, and the jitter is the spread.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "net/ClockFit.h"

using ServerModel::ClockFit;

namespace {
struct Case {
    const char* name;
    double skewPpm;
    std::int64_t offsetNs;
    double maxDelayNs;  // arrival delay uniform in [0, max]
};

// The true host time of a set taken at `tic`.
std::int64_t trueHost(const Case& c, std::uint64_t tic) {
    return c.offsetNs + static_cast<std::int64_t>(std::llround(static_cast<double>(tic) * 1e6 *
                                                               (1.0 + c.skewPpm * 1e-6)));
}
}  // namespace

TEST(ClockFit, FollowsTheLowerEdgeOfTheArrivals) {
    const Case cases[] = {
        {"no skew, small delays", 0.0, 5'000'000'000, 200'000},
        {"fast device, large delays", 40.0, -3'000'000'000, 8'000'000},
        {"slow device", -25.0, 123'456'789, 2'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockFit fit;
        std::mt19937_64 random(7);
        std::uniform_real_distribution<double> delay(0.0, c.maxDelayNs);
        const std::uint64_t first = 4'294'000'000ull;  // the widened tics go on past 2^32
        for (std::uint64_t tic = first; tic < first + 90'000; tic += 8)
            fit.add(tic, trueHost(c, tic) + static_cast<std::int64_t>(delay(random)));
        const auto m = fit.mapping();
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->points, ClockFit::DEFAULT_WINDOW_BINS);
        EXPECT_NEAR(m->skewPpm, c.skewPpm, 1.0);
        EXPECT_NEAR(m->nsPerTic, 1e6 * (1.0 + c.skewPpm * 1e-6), 1.0);
        for (const std::uint64_t tic : {first + 89'000, first + 50'000}) {
            // The earliest arrivals of each bin lie at most a few thousandths
            // of the spread above the true edge.
            const std::int64_t error = m->hostTimeFor(tic) - trueHost(c, tic);
            EXPECT_GE(error, -static_cast<std::int64_t>(c.maxDelayNs * 0.01) - 1000);
            EXPECT_LE(error, static_cast<std::int64_t>(c.maxDelayNs * 0.02) + 1000);
        }
        // Uniform delays: standard deviation max / sqrt(12).
        EXPECT_NEAR(m->jitterNs, c.maxDelayNs / std::sqrt(12.0), c.maxDelayNs * 0.05);
    }
}

TEST(ClockFit, OnePointGivesTheNominalRateAndATicGoingFarBackStartsAgain) {
    ClockFit fit;
    EXPECT_FALSE(fit.mapping().has_value());
    fit.add(1000, 7'000'000'000);
    auto m = fit.mapping();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->hostTimeFor(2000), 8'000'000'000);
    EXPECT_EQ(m->skewPpm, 0.0);
    fit.add(500'000, 506'000'000'000);
    fit.add(600'000, 606'000'000'000);
    // A device reset: its tics begin again near 0.
    fit.add(10, 900'000'000'000);
    m = fit.mapping();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->points, 1u);
    EXPECT_EQ(m->hostTimeFor(10), 900'000'000'000);
}

TEST(ClockFit, ThirtyTwoBitTicsWidenToTheNearestAroundTheReference) {
    ServerModel::ClockMapping m;
    m.tic = (1ull << 32) - 100;  // just before the 32-bit wrap
    m.hostNs = 1'000'000'000;
    EXPECT_EQ(m.widen(50), (1ull << 32) + 50);            // after the wrap
    EXPECT_EQ(m.widen(0xFFFFFF00u), (1ull << 32) - 256);  // before the reference
    EXPECT_EQ(m.hostTimeFor(m.widen(50)), 1'000'000'000 + 150'000'000);
}
