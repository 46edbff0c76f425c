#include "ControlCommands.h"

#include <unistd.h>

#include <sstream>
#include <vector>

#include "JsonWriter.h"
#include "base/Text.h"

namespace kestsim {

using KestLib::hexDump;

namespace {
// Runs of white space count as one separator and there is no quoting, so "commands   7" gives two
// words and an argument can never contain a blank. An empty or blank line gives an empty vector,
// which the caller must test before it takes w[0].
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string ok() {
    return "{\"ok\":true}";
}
// The reason goes through JsonWriter instead of being pasted into a literal as in ok(), because it
// can hold text the client sent.
std::string error(std::string_view why) {
    JsonWriter j;
    j.beginObject().field("ok", false).field("error", why).endObject();
    return j.text();
}
std::string hex(std::span<const std::uint8_t> b) {
    return hexDump(b);
}
}  // namespace

std::string ControlCommands::execute(std::string_view line) {
    const auto w = words(line);
    if (w.empty()) return error("empty request");
    const std::string& cmd = w[0];
    if (cmd == "ping") return ok();
    if (cmd == "status") return status();
    if (cmd == "state") return state();
    if (cmd == "commands") {
        std::uint64_t from = 0;
        if (w.size() > 1) {
            const auto n = parseNumber(w[1]);
            if (!n) return error("bad index");
            from = *n;
        }
        return commands(from);
    }
    if (cmd == "clear-commands") {
        target_.model().clearCommands();
        return ok();
    }
    if (cmd == "fault") {
        if (w.size() == 2 && w[1] == "clear") {
            target_.faults().clear();
            return ok();
        }
        if (w.size() < 2 || w.size() > 3) return error("usage: fault KIND ARG | fault clear");
        if (auto e = target_.faults().add(w[1], w.size() == 3 ? w[2] : ""); !e.empty())
            return error(e);
        target_.changed();
        return ok();
    }
    if (cmd == "faults") {
        const auto& c = target_.faults().counters();
        JsonWriter j;
        j.beginObject().field("ok", true).key("rules").beginArray();
        for (const auto& r : target_.faults().describe()) j.value(r);
        j.endArray().key("counters").beginObject();
        j.field("dropped", c.dropped).field("delayed", c.delayed).field("errors", c.errors);
        j.field("tx_errors", c.txErrors)
            .field("closes", c.closes)
            .field("garbage_bytes", c.garbageBytes);
        j.field("split_writes", c.splitWrites)
            .field("skipped_samples", c.skippedSamples)
            .field("repeats", c.repeats);
        j.endObject().endObject();
        return j.text();
    }
    if (cmd == "close" || cmd == "reset") {
        if (!target_.linkUp()) return error("not connected");
        target_.closeLink(cmd == "reset");
        return ok();
    }
    if (cmd == "reconnect") {
        target_.reconnectLink();
        return ok();
    }
    if (cmd == "reading" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        if (!target_.linkUp()) return error("not connected");
        target_.setLinkReading(w[1] == "on");
        return ok();
    }
    if (cmd == "repeated-seq" && w.size() == 2 && (w[1] == "ignore" || w[1] == "execute")) {
        target_.model().setIgnoreRepeatedTransactions(w[1] == "ignore");
        return ok();
    }
    if (cmd == "lockout" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        target_.model().setLockout(w[1] == "on");
        return ok();
    }
    if (cmd == "stop") {
        target_.requestStop();
        return ok();
    }
    return error("unknown request '" + std::string(line) + "'");
}

// The short report: link, counters and stream progress, without the per-slot and register detail
// of state(). model() is not const, yet it can be called here because target_ is a reference;
// binding the result to a const reference keeps this method to the model's const members.
std::string ControlCommands::status() const {
    const auto& m = target_.model();
    JsonWriter j;
    j.beginObject()
        .field("ok", true)
        .field("link", target_.linkName())
        .field("connected", target_.linkUp())
        .field("arguments", target_.arguments())
        .field("pid", static_cast<std::int64_t>(::getpid()))
        .field("connect_attempts", static_cast<std::uint64_t>(target_.connectAttempts()));
    j.field("connection_count", m.connectionCount()).field("por_count", m.porCount());
    j.field("tic", static_cast<std::uint64_t>(m.tic()))
        .field("transactions", m.transactionsReceived());
    // The running total of commands received, not the number held: clear-commands and the log's
    // capacity limit leave it unchanged.
    j.field("commands", m.commands().total())
        .field("transaction_errors", m.transactionErrorsSent());
    j.field("streaming", m.sense().streamer().running());
    j.field("stream_next_tic", static_cast<std::uint64_t>(m.sense().streamer().nextTic()));
    j.field("stream_messages", m.sense().streamer().messagesSent());
    j.field("busy", static_cast<unsigned>(m.stim().busyBits()));
    j.endObject();
    return j.text();
}

// Lists the held records whose index is at least `from`. Indexes are never reused, so a client can
// pass the "total" of one reply as FROM of the next and get only what arrived since. With 10005
// commands and no clearing, the log holds 5 to 10004, and FROM 10000 gives five records. A first
// index above FROM shows that older records were dropped or cleared.
std::string ControlCommands::commands(std::uint64_t from) const {
    const auto& log = target_.model().commands();
    JsonWriter j;
    j.beginObject().field("ok", true).field("total", log.total()).key("commands").beginArray();
    for (const auto& r : log.records()) {
        if (r.index < from) continue;
        j.beginObject().field("index", r.index).field("tic", static_cast<std::uint64_t>(r.tic));
        j.field("tx_seq", static_cast<unsigned>(r.transactionSeq))
            .field("main", static_cast<unsigned>(r.mainId));
        j.field("sub", static_cast<unsigned>(r.subId)).field("seq", static_cast<unsigned>(r.seq));
        j.field("payload", hex(r.payload)).endObject();
    }
    j.endArray().endObject();
    return j.text();
}

std::string ControlCommands::state() const {
    const auto& m = target_.model();
    const auto& stim = m.stim();
    JsonWriter j;
    j.beginObject().field("ok", true).field("tic", static_cast<std::uint64_t>(m.tic()));
    j.field("por_count", m.porCount()).field("connection_count", m.connectionCount());
    j.field("connected", target_.linkUp())
        .field("test_mode", m.testMode())
        .field("lockout", m.lockout());
    const auto status = m.composeStatus();
    j.field("status", hex(status));
    j.key("stim").beginObject();
    j.field("busy", static_cast<unsigned>(stim.busyBits()))
        .field("keep_alive_failure", stim.keepAliveFailure());
    j.field("keep_alive_failures", stim.keepAliveFailures())
        .field("keep_alive_enabled", stim.keepAliveEnabled());
    j.field("keep_alive_timeout_ms", stim.keepAliveTimeoutMs());
    j.field("ignore_repeated_seq", m.ignoresRepeatedTransactions())
        .field("repeats_ignored", m.repeatsIgnored());
    j.key("slots").beginArray();
    for (int i = 0; i < stim.slotCount(); ++i) {
        const auto& s = stim.slot(i);
        j.beginObject().field("mode", static_cast<unsigned>(s.mode)).field("running", s.running);
        j.field("repeat", s.repeat).field("starts", s.starts).field("stops", s.stops);
        j.field("amplitude_index", static_cast<unsigned>(s.amplitudeIndex));
        j.field("period_index", static_cast<unsigned>(s.periodIndex));
        j.field("pulse_width_index", static_cast<unsigned>(s.pulseWidthIndex));
        j.key("image");
        if (s.image) {
            j.beginObject().field("amplitude_index",
                                  static_cast<unsigned>(s.image->amplitudeIndex));
            j.field("period_index", static_cast<unsigned>(s.image->periodIndex));
            j.field("pulses", static_cast<unsigned>(s.image->pulses))
                .field("gap", static_cast<unsigned>(s.image->gap));
            j.endObject();
        } else {
            j.null();
        }
        j.key("cs").beginObject();
        for (std::size_t e = 0; e < s.cs.size(); ++e) {
            if (s.cs[e]) j.field(std::to_string(e), static_cast<unsigned>(s.cs[e]));
        }
        j.endObject();
        j.field("simple", s.simple ? hex(s.simple->description) : std::string());
        j.endObject();
    }
    j.endArray().key("pended").beginArray();
    for (const auto& p : stim.pended()) {
        j.beginObject()
            .field("sub", static_cast<unsigned>(p.subId))
            .field("seq", static_cast<unsigned>(p.seq));
        j.field("due_tic", static_cast<std::uint64_t>(p.dueTic)).endObject();
    }
    j.endArray().endObject();

    const auto& sense = m.sense();
    const auto& st = sense.streamer();
    j.key("sense").beginObject();
    j.field("channels", sense.config().channels)
        .field("samples_per_packet", sense.config().samplesPerPacket);
    j.field("rate_index", sense.config().rateIndex).field("streaming", st.running());
    j.field("next_tic", static_cast<std::uint64_t>(st.nextTic()))
        .field("messages", st.messagesSent());
    j.field("sample_sets", st.setsSent()).field("skipped_sets", st.setsSkipped());
    j.field("dropped_stream_messages", static_cast<std::uint64_t>(m.droppedStream()));
    j.field("mux", hex(sense.mux()))
        .field("blanking", static_cast<std::uint64_t>(sense.blanking()));
    j.key("filters").beginArray();
    for (const auto& f : sense.filters()) j.value(static_cast<unsigned>(f[1]));
    j.endArray();
    j.field("recording", sense.recordingPath());
    j.endObject();

    j.key("registers").beginObject().key("sense").beginObject();
    for (const auto& [k, v] : m.senseRegisters().values()) {
        j.field(std::to_string(k >> 24) + "/" + std::to_string((k >> 16) & 0xFF) + "/" +
                    std::to_string(k & 0xFFFF),
                static_cast<unsigned>(v));
    }
    j.endObject().key("stim").beginObject();
    for (const auto& [k, v] : m.stimRegisters().values()) {
        j.field(std::to_string(k >> 24) + "/" + std::to_string(k & 0xFFFF),
                static_cast<unsigned>(v));
    }
    j.endObject().endObject();

    const auto& flash = m.flash();
    j.key("flash").beginObject().field("write_enable", flash.writeEnabled());
    j.field("trims", hex(flash.trims()))
        .field("erasures", static_cast<std::uint64_t>(flash.erasures()));
    j.key("items").beginObject();
    for (const auto& [id, bytes] : flash.items()) j.field(std::to_string(id), hex(bytes));
    j.endObject().key("faults").beginArray();
    for (const auto f : flash.faults()) j.value(static_cast<std::uint64_t>(f));
    j.endArray().endObject();

    const auto& trust = m.trust();
    j.key("trust")
        .beginObject()
        .field("auth_mode", trust.authMode())
        .field("api_cert_valid", trust.apiCertValid());
    j.field("api_cert_chunks", trust.apiCertChunks())
        .field("api_cert_bytes", static_cast<std::uint64_t>(trust.apiCertBytes()));
    j.field("challenge_passed", trust.challengePassed());
    j.key("usage_level");
    if (trust.usageLevel())
        j.value(static_cast<unsigned>(*trust.usageLevel()));
    else
        j.null();
    j.key("host_time");
    if (trust.hostTimeSeconds())
        j.value(static_cast<std::int64_t>(*trust.hostTimeSeconds()));
    else
        j.null();
    j.field("last_refusal", trust.lastRefusal()).endObject();
    j.endObject();
    return j.text();
}

}  // namespace kestsim
