// The command line: the five arguments the library passes, the options, and
// the refusals.

#include <gtest/gtest.h>

#include <chrono>

#include "sim/SimOptions.h"
#include "sim/TcpClientLink.h"

using kestsim::parseOptions;

// The two calls differ in all five values, so a parser that ignored an argument and kept a default
// would fail one of them.
TEST(SimOptions, TakesTheLibrarysFiveArguments) {
    const auto r = parseOptions({"false", "50", "true", "4", "49998"});
    // Stops the test here with the parser's own message, because the lines below dereference the
    // optional.
    ASSERT_TRUE(r.options) << r.error;
    EXPECT_FALSE(r.options->autoConnect);
    EXPECT_EQ(r.options->device.writeIntervalMs, 50);
    EXPECT_TRUE(r.options->device.simulationCommands);
    EXPECT_EQ(r.options->device.waveformSlots, 4);
    EXPECT_EQ(r.options->port, 49998);
    const auto other = parseOptions({"true", "20", "false", "2", "50000"});
    ASSERT_TRUE(other.options) << other.error;
    EXPECT_TRUE(other.options->autoConnect);
    EXPECT_EQ(other.options->device.writeIntervalMs, 20);
    EXPECT_FALSE(other.options->device.simulationCommands);
    EXPECT_EQ(other.options->device.waveformSlots, 2);
    EXPECT_EQ(other.options->port, 50000);
}

TEST(SimOptions, ReadsOptionsInBothForms) {
    const auto r =
        parseOptions({"--fw-version", "2.158", "--seed=9", "--usb", "SIM01", "--keepalive-ms", "0",
                      "--drop", "5/0:1", "--fault-word", "0x10", "--start-tic", "0xFFFFFF00",
                      "--verbose", "--ignore-repeated-seq"});
    ASSERT_TRUE(r.options) << r.error;
    const auto& o = *r.options;
    EXPECT_EQ(o.device.fwMajor, 2);
    EXPECT_EQ(o.device.fwMinor, 158);
    EXPECT_EQ(o.device.seed, 9u);
    EXPECT_EQ(o.usbSerial, "SIM01");
    EXPECT_EQ(o.device.keepAliveTimeoutMs, 0);
    ASSERT_EQ(o.faults.size(), 1u);
    EXPECT_EQ(o.faults[0].first, "drop");
    EXPECT_EQ(o.device.faultWords, std::vector<std::uint32_t>{0x10});
    EXPECT_EQ(o.device.startTic, 0xFFFFFF00u);
    EXPECT_TRUE(o.verbose);
    EXPECT_TRUE(o.device.ignoreRepeatedTransactions);
    EXPECT_FALSE(parseOptions({}).options->device.ignoreRepeatedTransactions);  // runs repeats
}

// The first five rows break the positional form: no boolean, no number, 5 slots where 4 is
// accepted above, a port above 65535, and a sixth argument. The others break options: a missing
// value, an unknown name, half a version, a path as the serial, a fault without its count, a value
// given to a flag, and numbers out of range.
TEST(SimOptions, RefusesWhatItCannotUse) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"maybe"},
                                               {"false", "x"},
                                               {"false", "50", "true", "5"},
                                               {"false", "50", "true", "4", "70000"},
                                               {"false", "50", "true", "4", "1", "extra"},
                                               {"--port"},
                                               {"--nope"},
                                               {"--fw-version", "2"},
                                               {"--usb", "../x"},
                                               {"--drop", "5"},
                                               {"--verbose=1"},
                                               {"--slots", "0"},
                                               {"--ens-usage", "3"}}) {
        const auto r = parseOptions(args);
        EXPECT_FALSE(r.options) << args[0];
        // A refusal must also explain itself, though the wording is left free.
        EXPECT_FALSE(r.error.empty());
    }
}

// The list is kept by hand, so a new option is covered only once its name is added here.
TEST(SimOptions, HelpNamesEveryOption) {
    const std::string help = kestsim::helpText();
    for (const char* name : {"--host",
                             "--port",
                             "--connect-timeout",
                             "--reconnect-delay",
                             "--no-reconnect",
                             "--usb",
                             "--control",
                             "--fw-version",
                             "--seed",
                             "--keepalive-ms",
                             "--write-interval",
                             "--ens-cert-key",
                             "--trust-root",
                             "--signing-cert",
                             "--fail-api-cert",
                             "--fail-challenge",
                             "--fail-ens-signature",
                             "--undecryptable-challenge",
                             "--drop",
                             "--delay",
                             "--error",
                             "--tx-error",
                             "--garbage",
                             "--split",
                             "--split-at",
                             "--skip-samples",
                             "--repeat-samples",
                             "--close-after",
                             "--reset-after",
                             "--verbose",
                             "--write-samples"}) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
}

// A host that restarts its session soon after a stop must find the emulator
// within a few milliseconds; one that stays away is not hammered for ever.
TEST(SimReconnect, RetriesQuicklyAfterALossThenBacksOff) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const struct {
        std::chrono::steady_clock::duration sinceLoss;
        milliseconds delay;
    } cases[] = {{milliseconds(0), milliseconds(5)}, {milliseconds(999), milliseconds(5)},
                 {seconds(1), milliseconds(20)},     {seconds(59), milliseconds(20)},
                 {seconds(60), milliseconds(100)},   {seconds(3600), milliseconds(100)}};
    for (const auto& c : cases)
        EXPECT_EQ(kestsim::reconnectRetryDelay(c.sinceLoss), c.delay)
            << std::chrono::duration_cast<milliseconds>(c.sinceLoss).count() << " ms";
    EXPECT_EQ(kestsim::SimOptions{}.reconnectDelayMs, 5);
}
