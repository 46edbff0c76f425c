#pragma once
// Faults on request, for tests of the host's error paths. Rules come from the
// command line (--drop 5/0 ...) or the control interface (fault drop 5/0 ...),
// both in the same text form (docs/emulator.md):
//
//   drop M/S[:COUNT]            the response transaction answering M/S is not sent
//   delay M/S:MS[:COUNT]        ... is sent MS milliseconds late
//   error M/S:CODE[:COUNT]      M/S is answered with device error CODE (not executed)
//   tx-error M/S[:CODE[:COUNT]] a transaction holding M/S gets a transaction error
//   close-after M/S[:COUNT]     the connection is closed after answering M/S
//   reset-after M/S[:COUNT]     ... reset (SO_LINGER 0) after answering M/S
//   garbage N[:COUNT]           N garbage bytes before each of the next COUNT transactions
//   split N                     every transaction written in pieces of at most N bytes
//   split-at A,B,...            every transaction cut at these byte offsets
//   skip-samples N[:AFTER]      once, after AFTER more stream messages (default 1),
//                               the stream jumps N sample sets ahead
//   repeat-samples [AFTER]      once, after AFTER more stream messages (default 1),
//                               a stream message is sent twice
//
// S may be '*' for every sub id; COUNT limits how often a rule fires (default:
// always). Garbage bytes come from a generator seeded with --seed and never hold
// 0xFF, so they can never be mistaken for the start of a transaction.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "SimTypes.h"

namespace kestsim {

class FaultInjector {
  public:
    explicit FaultInjector(std::uint64_t seed = 1) : rng_(seed) {}

    // Adds a rule; returns "" or the reason it was refused.
    std::string add(std::string_view kind, std::string_view arg);
    void clear();
    // The rules in their text form.
    std::vector<std::string> describe() const;

    struct CommandFault {
        enum class Kind { None, Error, TransactionError } kind = Kind::None;
        std::uint32_t code = 0;
    };
    // For each received command, before it runs.
    CommandFault commandFault(std::uint16_t mainId, std::uint16_t subId);

    struct ResponseFate {
        bool drop = false;
        int delayMs = 0;
        enum class Close { None, Graceful, Reset } close = Close::None;
    };
    // For each response transaction, from the commands it answers.
    ResponseFate responseFate(const std::vector<CommandMatch>& answered);

    // The writes that carry one outgoing transaction: garbage first, then the
    // transaction cut at the split boundaries.
    std::vector<Bytes> shapeWrite(Bytes transaction);

    // Called for each stream message about to be built: the sample sets to skip
    // before it, and whether to send it twice.
    int takeSkipSamples();
    bool takeRepeat();

    struct Counters {
        std::uint64_t dropped = 0, delayed = 0, errors = 0, txErrors = 0, closes = 0;
        std::uint64_t garbageBytes = 0, splitWrites = 0, skippedSamples = 0, repeats = 0;
    };
    const Counters& counters() const { return counters_; }

  private:
    enum class Kind {
        Drop,
        Delay,
        Error,
        TxError,
        CloseAfter,
        ResetAfter,
        Garbage,
        Split,
        SplitAt,
        Skip,
        Repeat
    };
    struct Rule {
        Kind kind;
        std::string text;
        CommandMatch match;
        long remaining = -1;      // -1: no limit
        std::uint32_t value = 0;  // code, delay, byte count, sample count
        long after = 0;           // stream rules: messages still to pass
        std::vector<std::size_t> offsets;
    };
    static bool fire(Rule& r);
    std::vector<Rule> rules_;
    std::mt19937_64 rng_;
    Counters counters_;
};

// "M/S" or "M/*" (decimal or 0x hex); none when malformed.
std::optional<CommandMatch> parseCommandMatch(std::string_view text);
// Unsigned number, decimal or 0x hex; none when malformed or above max.
std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max = UINT64_MAX);

}  // namespace kestsim
