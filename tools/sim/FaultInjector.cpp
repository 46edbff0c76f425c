/*
 * Turns textual fault requests into rules and decides, event by event, which of them take effect.
 * add() parses a request completely before storing it, and the query methods then walk the rules
 * in the order they were added, each looking only at the kinds that concern it. Asking is not free
 * of effects: a query uses up rule counts, advances countdowns and raises counters, so it must be
 * made once per command, response, write or stream message. Used-up rules stay in the list until
 * clear() and are passed over.
 */
#include "FaultInjector.h"

#include <algorithm>
#include <charconv>

#include "protocol/wire/MessageIds.h"

namespace kestsim {

namespace {
// Yields at least one part, so parts[0] exists even for empty text. Empty fields are kept:
// "5/0::3" split at ':' gives "5/0", "" and "3". The parts are views into text and must not
// outlive it.
std::vector<std::string_view> splitOn(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = text.find(sep, begin);
        parts.push_back(text.substr(begin, end == std::string_view::npos ? end : end - begin));
        if (end == std::string_view::npos) break;
        begin = end + 1;
    }
    return parts;
}
}  // namespace

// The whole text has to be the number: signs, blanks and trailing characters are refused. "0x1F"
// gives 31, while a bare "0x" is too short for the prefix test, is read as decimal and fails at
// the 'x'.
std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // from_chars reports a value beyond 64 bits through ec, and the pointer test catches text left
    // over after the digits.
    if (ec != std::errc() || p != text.data() + text.size() || v > max) return std::nullopt;
    return v;
}

std::optional<CommandMatch> parseCommandMatch(std::string_view text) {
    const auto parts = splitOn(text, '/');
    if (parts.size() != 2) return std::nullopt;
    const auto main = parseNumber(parts[0], 0xFFFF);
    if (!main) return std::nullopt;
    // Only the sub id can be a wildcard; a '*' as main id has already failed in parseNumber.
    if (parts[1] == "*") return CommandMatch{static_cast<std::uint16_t>(*main), 0, true};
    const auto sub = parseNumber(parts[1], 0xFFFF);
    if (!sub) return std::nullopt;
    return CommandMatch{static_cast<std::uint16_t>(*main), static_cast<std::uint16_t>(*sub), false};
}

// Every refusal returns before the push_back at the end, so a bad argument leaves the existing
// rules untouched.
std::string FaultInjector::add(std::string_view kind, std::string_view arg) {
    static const std::pair<std::string_view, Kind> kKinds[] = {{"drop", Kind::Drop},
                                                               {"delay", Kind::Delay},
                                                               {"error", Kind::Error},
                                                               {"tx-error", Kind::TxError},
                                                               {"close-after", Kind::CloseAfter},
                                                               {"reset-after", Kind::ResetAfter},
                                                               {"garbage", Kind::Garbage},
                                                               {"split", Kind::Split},
                                                               {"split-at", Kind::SplitAt},
                                                               {"skip-samples", Kind::Skip},
                                                               {"repeat-samples", Kind::Repeat}};
    const auto it = std::find_if(std::begin(kKinds), std::end(kKinds),
                                 [&](const auto& k) { return k.first == kind; });
    if (it == std::end(kKinds)) return "unknown fault '" + std::string(kind) + "'";
    // Starts as a rule without a limit (remaining -1). The text is kept as given, for describe().
    Rule r{it->second, std::string(kind) + " " + std::string(arg), {}, -1, 0, 0, {}};
    const auto parts = splitOn(arg, ':');
    const auto bad = [&] {
        return "bad argument '" + std::string(arg) + "' for fault " + std::string(kind);
    };
    // Reads an optional COUNT at this index, which must be the last field. For drop, "5/0" leaves
    // the rule unlimited, "5/0:3" sets 3, and "5/0:3:9" is refused for the extra field. Zero is
    // refused too, as such a rule could never fire.
    auto count = [&](std::size_t index) -> bool {
        if (parts.size() <= index) return true;
        const auto n = parseNumber(parts[index], 1u << 30);
        if (!n || *n == 0) return false;
        r.remaining = static_cast<long>(*n);
        return parts.size() == index + 1;
    };
    switch (r.kind) {
        case Kind::Drop:
        case Kind::CloseAfter:
        case Kind::ResetAfter: {
            const auto m = parseCommandMatch(parts[0]);
            if (!m || !count(1)) return bad();
            r.match = *m;
            break;
        }
        case Kind::Delay:
        case Kind::Error: {
            // Checked first because parts[1] is read below. "5/0:250:3" as a delay means 250 ms
            // for the next three matching responses.
            if (parts.size() < 2) return bad();
            const auto m = parseCommandMatch(parts[0]);
            const auto v = parseNumber(parts[1], UINT32_MAX);
            if (!m || !v || !count(2)) return bad();
            r.match = *m;
            r.value = static_cast<std::uint32_t>(*v);
            break;
        }
        case Kind::TxError: {
            const auto m = parseCommandMatch(parts[0]);
            if (!m) return bad();
            r.match = *m;
            r.value = KestLib::COM_PROC::COM_ERR_INVALID_TRANSACTION_LEN;
            // COUNT is the third field, so it can be given only together with a code; without one
            // the default above applies and the rule has no limit.
            if (parts.size() > 1) {
                const auto v = parseNumber(parts[1], UINT32_MAX);
                if (!v || !count(2)) return bad();
                r.value = static_cast<std::uint32_t>(*v);
            }
            break;
        }
        case Kind::Garbage: {
            const auto n = parseNumber(parts[0], 4096);
            if (!n || *n == 0 || !count(1)) return bad();
            r.value = static_cast<std::uint32_t>(*n);
            break;
        }
        case Kind::Split: {
            const auto n = parseNumber(parts[0], 65535);
            // A zero piece size is refused: shapeWrite() steps by this value and uses 0 for "no
            // split". There is no count, so the rule lasts until clear().
            if (parts.size() != 1 || !n || *n == 0) return bad();
            r.value = static_cast<std::uint32_t>(*n);
            break;
        }
        case Kind::SplitAt: {
            if (parts.size() != 1) return bad();
            for (const auto piece : splitOn(parts[0], ',')) {
                const auto n = parseNumber(piece, 65535);
                if (!n || *n == 0) return bad();
                r.offsets.push_back(static_cast<std::size_t>(*n));
            }
            std::sort(r.offsets.begin(), r.offsets.end());
            break;
        }
        case Kind::Skip: {
            const auto n = parseNumber(parts[0], 1u << 24);
            if (!n || *n == 0 || parts.size() > 2) return bad();
            r.value = static_cast<std::uint32_t>(*n);
            // AFTER may be 0, which makes the very next stream message the one that jumps. The
            // rule is limited to one firing below.
            r.after = 1;
            if (parts.size() == 2) {
                const auto a = parseNumber(parts[1], 1u << 30);
                if (!a) return bad();
                r.after = static_cast<long>(*a);
            }
            r.remaining = 1;
            break;
        }
        case Kind::Repeat: {
            r.after = 1;
            // The whole argument is the number here, with no fields separated by ':'.
            if (!arg.empty()) {
                const auto a = parseNumber(arg, 1u << 30);
                if (!a) return bad();
                r.after = static_cast<long>(*a);
            }
            r.remaining = 1;
            break;
        }
    }
    rules_.push_back(std::move(r));
    return {};
}

void FaultInjector::clear() {
    rules_.clear();
}

std::vector<std::string> FaultInjector::describe() const {
    std::vector<std::string> out;
    for (const auto& r : rules_) {
        // Unlimited rules show no count, and a used-up one is still listed, as "(left 0)".
        out.push_back(r.text +
                      (r.remaining >= 0 ? " (left " + std::to_string(r.remaining) + ")" : ""));
    }
    return out;
}

// Call it only once the rule is known to apply, since it spends one use. A count of 2 gives true,
// true, then false; a negative count is never lowered.
bool FaultInjector::fire(Rule& r) {
    if (r.remaining == 0) return false;
    if (r.remaining > 0) --r.remaining;
    return true;
}

FaultInjector::CommandFault FaultInjector::commandFault(std::uint16_t mainId, std::uint16_t subId) {
    for (auto& r : rules_) {
        // The order of these tests matters: fire() comes last, so a command that does not match
        // costs the rule nothing.
        if ((r.kind != Kind::Error && r.kind != Kind::TxError) || !r.match.matches(mainId, subId) ||
            !fire(r)) {
            continue;
        }
        // The first rule that fires decides the answer, and later rules for the same command keep
        // their counts.
        if (r.kind == Kind::Error) {
            ++counters_.errors;
            return {CommandFault::Kind::Error, r.value};
        }
        ++counters_.txErrors;
        return {CommandFault::Kind::TransactionError, r.value};
    }
    return {};
}

// Unlike commandFault(), this lets all matching rules act and merges their effects into one fate,
// so a response can be both late and followed by a close.
FaultInjector::ResponseFate FaultInjector::responseFate(const std::vector<CommandMatch>& answered) {
    ResponseFate fate;
    for (auto& r : rules_) {
        if (r.kind != Kind::Drop && r.kind != Kind::Delay && r.kind != Kind::CloseAfter &&
            r.kind != Kind::ResetAfter) {
            continue;
        }
        // One transaction may answer several commands. A rule that matches two of them still fires
        // just once.
        const bool hit = std::any_of(answered.begin(), answered.end(), [&](const CommandMatch& c) {
            return r.match.matches(c.mainId, c.subId);
        });
        if (!hit || !fire(r)) continue;
        switch (r.kind) {
            case Kind::Drop:
                fate.drop = true;
                ++counters_.dropped;
                break;
            case Kind::Delay:
                // Delays do not add up: rules of 100 and 250 ms give 250.
                fate.delayMs = std::max(fate.delayMs, static_cast<int>(r.value));
                ++counters_.delayed;
                break;
            case Kind::CloseAfter:
                // A reset asked for by another rule is kept, whichever of the two was added first.
                if (fate.close == ResponseFate::Close::None)
                    fate.close = ResponseFate::Close::Graceful;
                ++counters_.closes;
                break;
            // Only ResetAfter gets here, as the filter above let four kinds through.
            default:
                fate.close = ResponseFate::Close::Reset;
                ++counters_.closes;
                break;
        }
    }
    return fate;
}

std::vector<Bytes> FaultInjector::shapeWrite(Bytes transaction) {
    Bytes garbage;
    std::size_t every = 0;
    std::vector<std::size_t> cuts;
    for (auto& r : rules_) {
        // Several garbage rules can fire for the same transaction; their bytes are joined into one
        // write.
        if (r.kind == Kind::Garbage && fire(r)) {
            std::uniform_int_distribution<int> byte(0, 0xFE);
            for (std::uint32_t i = 0; i < r.value; ++i) {
                garbage.push_back(static_cast<std::uint8_t>(byte(rng_)));
            }
            counters_.garbageBytes += r.value;
        } else if (r.kind == Kind::Split) {
            // The last split rule replaces earlier ones, while the offsets of all split-at rules
            // are collected together.
            every = r.value;
        } else if (r.kind == Kind::SplitAt) {
            cuts.insert(cuts.end(), r.offsets.begin(), r.offsets.end());
        }
    }
    std::vector<Bytes> writes;
    // Garbage goes out as a write of its own, so the cut offsets below still count from the start
    // of the transaction.
    if (!garbage.empty()) writes.push_back(std::move(garbage));
    if (every == 0 && cuts.empty()) {
        writes.push_back(std::move(transaction));
        return writes;
    }
    if (every > 0) {
        for (std::size_t at = every; at < transaction.size(); at += every) cuts.push_back(at);
    }
    // Cuts from both kinds of rule are merged here. For 25 bytes with split 10 and split-at
    // 4,10,40 the list becomes 4, 10, 20, 40, and the pieces are 4, 6, 10 and 5 bytes long.
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::size_t begin = 0;
    for (const std::size_t cut : cuts) {
        // Offsets at or past the end are ignored, so a short transaction is not followed by an
        // empty write.
        if (cut <= begin || cut >= transaction.size()) continue;
        writes.emplace_back(transaction.begin() + static_cast<std::ptrdiff_t>(begin),
                            transaction.begin() + static_cast<std::ptrdiff_t>(cut));
        begin = cut;
    }
    writes.emplace_back(transaction.begin() + static_cast<std::ptrdiff_t>(begin),
                        transaction.end());
    // A garbage write is included in this number, but only when a split rule is active.
    counters_.splitWrites += writes.size();
    return writes;
}

// Each call counts as one stream message. With N=5 and AFTER=1, three calls return 0, 5 and 0.
// Rules due in the same call add up.
int FaultInjector::takeSkipSamples() {
    int skip = 0;
    for (auto& r : rules_) {
        if (r.kind != Kind::Skip || r.remaining == 0) continue;
        if (r.after > 0) {
            --r.after;
            continue;
        }
        fire(r);
        skip += static_cast<int>(r.value);
        counters_.skippedSamples += r.value;
    }
    return skip;
}

// Same countdown as takeSkipSamples(). The loop does not stop at the first hit, because every rule
// must count this message; two rules due together still give one repeat.
bool FaultInjector::takeRepeat() {
    bool repeat = false;
    for (auto& r : rules_) {
        if (r.kind != Kind::Repeat || r.remaining == 0) continue;
        if (r.after > 0) {
            --r.after;
            continue;
        }
        fire(r);
        repeat = true;
        ++counters_.repeats;
    }
    return repeat;
}

}  // namespace kestsim
