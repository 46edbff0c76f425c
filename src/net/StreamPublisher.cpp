/*
 * Publishes sample batches, events and periodic state over ZeroMQ, with two threads that meet in
 * an in-process queue. The delivery thread builds complete bodies in onBatch() and onEvent() and
 * pushes them without waiting; the publisher thread in run() forwards them to the subscribers,
 * adds metadata, status and clock messages, and answers time requests and key checks. start()
 * prepares keys and sockets before it lets either thread in, and stop() joins the thread before it
 * closes them. The batches have to have ceased before stop(), because it takes over the queue's
 * sending end.
 */
#include "net/StreamPublisher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "base/Clock.h"
#include "base/KestLogger.h"
#include "base/Text.h"
#include "base/ThreadName.h"
#include "net/NetWire.h"
#include "net/StreamSecurity.h"

namespace ServerModel {
namespace {
using KestLib::monotonicNs;
using KestLib::realtimeNs;
using NetWire::Kind;

constexpr const char* QUEUE_ENDPOINT = "inproc://publisher-queue";
// ZeroMQ itself looks for its authentication handler at this fixed name within the same context,
// so it cannot be renamed.
constexpr const char* ZAP_ENDPOINT = "inproc://zeromq.zap.01";
constexpr const char* ZAP_DOMAIN = "kest-stream";
// Messages that may wait between the delivery thread and the publisher thread.
constexpr int QUEUE_MESSAGES = 4096;
constexpr int HEARTBEAT_IVL_MS = 2000;
constexpr int HEARTBEAT_TIMEOUT_MS = 10000;
constexpr auto TICK = std::chrono::seconds(1);
// Upper limit of one poll, and so of the delay before run() looks at stopping_ again when no
// message wakes it.
constexpr auto POLL_BOUND = std::chrono::milliseconds(100);
constexpr int BURST = 256;  // queue messages taken per wake before the sockets are served again

// Topics of the in-process queue beside those that go out as they are.
constexpr std::string_view CMD_REMETA = "remeta";
// Wakes the poll at once; stopping_ alone would be seen only after the poll ends.
constexpr std::string_view CMD_STOP = "stop";

KestLib::Logger& log() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("ServerModel.StreamPublisher");
    return l;
}

// JSON has no NaN or infinity, so those become null and the message stays parseable.
std::string jsonNumber(double v) {
    return std::isfinite(v) ? fmt::format("{}", v) : "null";
}

const char* actionName(StimulationAction a) {
    switch (a) {
        case StimulationAction::Start:
            return "start";
        case StimulationAction::Change:
            return "change";
        case StimulationAction::Stop:
            return "stop";
        case StimulationAction::EmergencyStop:
            return "emergencyStop";
        case StimulationAction::RefusedStart:
            return "refusedStart";
        case StimulationAction::End:
            return "end";
    }
    return "unknown";
}

// {3, 7} gives [3,7] and an empty vector gives [].
std::string jsonList(const std::vector<std::uint16_t>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
    return out + "]";
}

// Returns bare fields without the surrounding braces, so that events and metadata can splice them
// into their own objects. The callers supply the commas around them.
std::string streamFields(const StreamInfo& s) {
    return fmt::format(
        "\"stream\":{},\"channels\":{},\"rateHz\":{},\"ticIncrementMs\":{},\"firstTic\":{}",
        s.ordinal, s.channels, s.rateHz, s.ticIncrementMs, s.firstTic);
}

// Free text goes through jsonQuoted(), which adds the quotes itself, so those placeholders stand
// unquoted in the formats. The doubled braces are fmt's escape for a literal brace.
std::string eventJson(const SampleEvent& e) {
    switch (e.kind) {
        case SampleEventKind::StreamStarted:
            return fmt::format("{{\"event\":\"streamStarted\",{},\"joined\":{}}}",
                               streamFields(e.stream), e.joined);
        case SampleEventKind::StreamStopped:
            return fmt::format("{{\"event\":\"streamStopped\",{}}}", streamFields(e.stream));
        case SampleEventKind::LossCounted:
            return fmt::format(
                "{{\"event\":\"sampleLoss\",\"stream\":{},\"lostSets\":{},\"duplicatedSets\":{},"
                "\"atTic\":{},\"atIndex\":{}}}",
                e.stream.ordinal, e.lostSets, e.duplicatedSets, e.atTic, e.atSequence);
        case SampleEventKind::LinkLost:
            return fmt::format("{{\"event\":\"linkLost\",\"reason\":{}}}",
                               KestLib::jsonQuoted(e.text));
        case SampleEventKind::LinkRestored:
            return "{\"event\":\"linkRestored\"}";
        case SampleEventKind::Marker:
            return fmt::format("{{\"event\":\"marker\",\"text\":{},\"code\":{}}}",
                               KestLib::jsonQuoted(e.text), e.code);
        case SampleEventKind::Stimulation: {
            const StimulationEvent& s = e.stimulation;
            return fmt::format(
                "{{\"event\":\"stimulation\",\"action\":\"{}\",\"slot\":{},\"channel\":{},"
                "\"anodes\":{},\"cathodes\":{},\"amplitudeUa\":{},\"pulseWidthUs\":{},"
                "\"frequencyMhz\":{},\"pulses\":{},\"burstFrequencyMhz\":{},\"durationMs\":{},"
                "\"delayMs\":{},\"sequence\":{},\"detail\":{}}}",
                actionName(s.action), s.slot, KestLib::jsonQuoted(s.channelName),
                jsonList(s.anodes), jsonList(s.cathodes), s.amplitudeUa, s.pulseWidthUs,
                s.frequencyMhz, s.pulses, s.burstFrequencyMhz, s.durationMs, s.delayMs,
                s.sequenceNumber, KestLib::jsonQuoted(s.detail));
        }
    }
    return "{\"event\":\"unknown\"}";
}

}  // namespace

// ZeroMQ sockets may not be used by two threads at once. While running, push belongs to the
// delivery thread and the other sockets to the publisher thread; start() and stop() touch them
// only before and after that, apart from the stop command.
struct StreamPublisher::Sockets {
    zmq::context_t context{1};  // destroyed last: the sockets below close first
    zmq::socket_t zap;
    zmq::socket_t pub;
    zmq::socket_t time;
    zmq::socket_t pull;
    zmq::socket_t push;
};

// The statistics function gets a member of its own because it can be replaced later, under
// streamMutex_, while the other hooks stay as given.
StreamPublisher::StreamPublisher(Hooks hooks) : hooks_(std::move(hooks)) {
    fanOutStats_ = hooks_.fanOutStats;
}

StreamPublisher::~StreamPublisher() {
    stop();
}

void StreamPublisher::setFanOutStats(std::function<std::optional<ConsumerStats>()> stats) {
    // status() calls the function with this same lock held, so once this returns the previous
    // function is no longer running and what it refers to may go away.
    std::lock_guard lock(streamMutex_);
    fanOutStats_ = std::move(stats);
}

bool StreamPublisher::start(const Options& options, std::string& problem) {
    if (running_.load()) {
        problem = "the publisher runs already";
        return false;
    }
    const auto info = parseEndpoint(options.endpoint, problem);
    if (!info) return false;
    // Both threads read options_, timeEndpoint_, curve_ and fingerprint_ without a lock; that
    // works because they are written only here, before running_ is set and the thread starts.
    options_ = options;
    if (options_.keysFolder.empty()) options_.keysFolder = defaultKeysFolder();
    timeEndpoint_ = options.timeEndpoint.empty() ? timeEndpointFor(*info) : options.timeEndpoint;
    // An endpoint that is reachable from other hosts always needs keys. A loopback one uses them
    // only if a server secret exists in the folder, so creating one there switches local
    // subscribers to CURVE too at the next start.
    curve_ = !info->loopback || hasServerSecret(options_.keysFolder);
    std::optional<ServerKeys> keys;
    if (curve_) {
        std::string why;
        keys = loadServerKeys(options_.keysFolder, why);
        if (!keys) {
            problem = fmt::format(
                "publishing on {} {} CURVE keys: {} (make them with: kest keygen --server)",
                options.endpoint, info->loopback ? "uses" : "leaves this host and needs", why);
            return false;
        }
        std::string skipped;
        // An empty list would refuse every subscriber, so the start fails here with instructions.
        // The list itself is not kept: serveZap() loads it again for each check.
        if (loadAllowedClients(options_.keysFolder, &skipped).empty()) {
            problem = fmt::format(
                "publishing on {} with CURVE lets no client in: missing file "
                "{}/allowed/NAME.public "
                "(run kest keygen --client NAME where the subscriber runs and copy NAME.public "
                "here){}",
                options.endpoint, options_.keysFolder,
                skipped.empty() ? "" : "; skipped: " + skipped);
            return false;
        }
        fingerprint_ = keyFingerprint(keys->publicZ85);
    } else {
        fingerprint_.clear();
    }

    // Built in a local first: if a bind throws, the sockets opened so far close with it and
    // sockets_ stays as it was.
    auto s = std::make_unique<Sockets>();
    try {
        // Has to run before the bind, since ZeroMQ applies these options only to endpoints bound
        // afterwards. Zero linger lets the context close without waiting for peers that do not
        // read.
        auto secure = [&](zmq::socket_t& socket) {
            socket.set(zmq::sockopt::linger, 0);
            if (!curve_) return;
            socket.set(zmq::sockopt::curve_server, 1);
            socket.set(zmq::sockopt::curve_secretkey, keys->secretZ85);
            socket.set(zmq::sockopt::zap_domain, ZAP_DOMAIN);
        };
        // Bound ahead of the public sockets, so the handler is there when the first client begins
        // its handshake.
        if (curve_) {
            s->zap = zmq::socket_t(s->context, zmq::socket_type::rep);
            s->zap.set(zmq::sockopt::linger, 0);
            s->zap.bind(ZAP_ENDPOINT);
        }
        s->pub = zmq::socket_t(s->context, zmq::socket_type::xpub);
        // Without verbose, XPUB reports only the first subscription to a topic; a second
        // subscriber would then not show up in run() and would not trigger the metadata it needs.
        s->pub.set(zmq::sockopt::xpub_verbose, 1);
        // ZeroMQ takes 0 as no limit, which would let a slow subscriber's queue grow without
        // bound, so the least is 1.
        s->pub.set(zmq::sockopt::sndhwm, std::max(1, options.highWaterMark));
        s->pub.set(zmq::sockopt::heartbeat_ivl, HEARTBEAT_IVL_MS);
        s->pub.set(zmq::sockopt::heartbeat_timeout, HEARTBEAT_TIMEOUT_MS);
        secure(s->pub);
        s->pub.bind(options.endpoint);
        s->time = zmq::socket_t(s->context, zmq::socket_type::rep);
        secure(s->time);
        s->time.bind(timeEndpoint_);
        s->pull = zmq::socket_t(s->context, zmq::socket_type::pull);
        // The queue limits are set before bind and connect, because ZeroMQ fixes them for a
        // connection when it is made.
        s->pull.set(zmq::sockopt::rcvhwm, QUEUE_MESSAGES);
        s->pull.set(zmq::sockopt::linger, 0);
        s->pull.bind(QUEUE_ENDPOINT);
        s->push = zmq::socket_t(s->context, zmq::socket_type::push);
        s->push.set(zmq::sockopt::sndhwm, QUEUE_MESSAGES);
        s->push.set(zmq::sockopt::linger, 0);
        s->push.connect(QUEUE_ENDPOINT);
    } catch (const zmq::error_t& e) {
        problem = fmt::format("cannot publish on {} (time service {}): {}", options.endpoint,
                              timeEndpoint_, e.what());
        return false;
    }
    sockets_ = std::move(s);
    batchSequence_ = 0;
    eventSequence_ = 0;
    firstOfStream_ = true;
    for (auto* c : {&batchesPublished_, &setsPublished_, &queueDropped_, &eventsPublished_,
                    &subscribeRequests_, &timeRequests_, &refusedClients_})
        c->store(0);
    stopping_.store(false);
    // Set only after the sockets and sequence numbers are in place: from here on onBatch() and
    // onEvent() use sockets_ without any further check.
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    log().info("Publishing the sample stream on {} (time service {}){}", options.endpoint,
               timeEndpoint_, curve_ ? fmt::format(", CURVE, server key {}", fingerprint_) : "");
    return true;
}

void StreamPublisher::stop() {
    if (!running_.load()) return;
    // Set before the command is sent: if the queue is full the send fails, and the loop still ends
    // at its next look at the flag, after at most one bounded poll and the work in hand.
    stopping_.store(true);
    // The consumer is unregistered, so the queue's sending end is this thread's now.
    (void)sockets_->push.send(zmq::buffer(CMD_STOP), zmq::send_flags::dontwait);
    if (thread_.joinable()) thread_.join();
    // Only after the join, since run() holds a reference to the sockets until it returns.
    sockets_.reset();
    running_.store(false);
    log().info("Stopped publishing on {}", options_.endpoint);
}

// Each counter is read on its own, so values taken while the publisher runs may differ by a
// message or so from one another.
PublisherCounters StreamPublisher::counters() const {
    PublisherCounters c;
    c.batchesPublished = batchesPublished_.load();
    c.setsPublished = setsPublished_.load();
    c.queueDroppedBatches = queueDropped_.load();
    c.eventsPublished = eventsPublished_.load();
    c.subscribeRequests = subscribeRequests_.load();
    c.timeRequests = timeRequests_.load();
    c.refusedClients = refusedClients_.load();
    return c;
}

std::string StreamPublisher::metadataJson() const {
    const StreamFacts facts = hooks_.facts ? hooks_.facts() : StreamFacts{};
    StreamInfo s;
    bool known = false;
    {
        // Held only for the copy, so onEvent() on the delivery thread waits briefly at worst and
        // the formatting below works on one consistent stream.
        std::lock_guard lock(streamMutex_);
        s = stream_;
        known = streamKnown_;
    }
    // Before any stream has started, the channel count comes from the names and the rate is 0;
    // streamKnown tells a subscriber that these are placeholders.
    if (!known) {
        s.channels = static_cast<int>(facts.channelNames.size());
        s.rateHz = 0;
    }
    std::string names = "[";
    // The list always has one name per channel: with 3 channels and the names "A" and "", it
    // becomes "A", "ch2", "ch3". Names beyond the channel count are left out.
    for (int i = 0; i < s.channels; ++i) {
        const std::string name = static_cast<std::size_t>(i) < facts.channelNames.size() &&
                                         !facts.channelNames[static_cast<std::size_t>(i)].empty()
                                     ? facts.channelNames[static_cast<std::size_t>(i)]
                                     : fmt::format("ch{}", i + 1);
        names += (i ? "," : "") + KestLib::jsonQuoted(name);
    }
    names += "]";
    std::string scale = "null";
    if (!facts.scale.empty()) {
        scale = "[";
        for (std::size_t i = 0; i < facts.scale.size(); ++i)
            scale += (i ? "," : "") + jsonNumber(facts.scale[i]);
        scale += "]";
    }
    return fmt::format(
        "{{\"format\":{},\"deviceId\":{},\"streamKnown\":{},{},\"names\":{},\"unit\":{},"
        "\"scale\":{},\"library\":{},\"firmware\":{},\"source\":{},\"endpoint\":{},"
        "\"timeEndpoint\":{},\"curve\":{},\"keyFingerprint\":{},\"highWaterMark\":{}}}",
        NetWire::FORMAT_VERSION, options_.deviceId, known, streamFields(s), names,
        KestLib::jsonQuoted(facts.unit), scale, KestLib::jsonQuoted(facts.libraryVersion),
        facts.firmwareVersion.empty() ? std::string("null")
                                      : KestLib::jsonQuoted(facts.firmwareVersion),
        KestLib::jsonQuoted(facts.source), KestLib::jsonQuoted(options_.endpoint),
        KestLib::jsonQuoted(timeEndpoint_), curve_, KestLib::jsonQuoted(fingerprint_),
        options_.highWaterMark);
}

// ---- the delivery thread ----

void StreamPublisher::onBatch(const SampleBatch& batch) {
    if (!running_.load(std::memory_order_relaxed) || batch.size() == 0) return;
    const auto seq = batch.sequence();
    std::size_t from = 0;
    for (std::size_t i = 1; i <= batch.size(); ++i) {
        // Cuts the batch wherever the set index jumps, as one header can only describe consecutive
        // sets. Indices 10, 11, 14, 15 give the runs (from 0, count 2) and (from 2, count 2). The
        // end test comes first, so seq is not read past its last element.
        if (i == batch.size() || seq[i] != seq[i - 1] + 1) {
            publishRun(batch, from, i - from);
            from = i;
        }
    }
}

void StreamPublisher::publishRun(const SampleBatch& batch, std::size_t from, std::size_t count) {
    const auto channels = static_cast<std::size_t>(batch.channels());
    // Allocated at its final size, so header and values are written straight into the message that
    // is sent.
    zmq::message_t body(NetWire::samplesBodyBytes(channels, count));
    NetWire::SamplesHeader h;
    h.common.deviceId = options_.deviceId;
    // Taken even if the queue then refuses the message, so a dropped batch shows to subscribers as
    // a gap in the sequence.
    h.common.sequence = batchSequence_++;
    h.common.monotonicNs = batch.arrivalMonotonicNs();
    h.common.realtimeNs = batch.arrivalRealtimeNs();
    h.firstIndex = batch.sequence()[from];
    h.firstTic = batch.tics64()[from];
    h.stream = static_cast<std::uint32_t>(batch.stream().ordinal);
    h.channels = static_cast<std::uint16_t>(channels);
    h.sets = static_cast<std::uint16_t>(count);
    h.rateHz = static_cast<std::uint32_t>(batch.rateHz());
    // The unsigned difference read as signed gives gaps and overlaps alike: with 12 expected, a
    // run at 14 has lost 2 sets and one at 9 gives -3. The first run of a stream has nothing to
    // compare with and reports 0.
    const std::int64_t lost =
        firstOfStream_ ? 0 : static_cast<std::int64_t>(h.firstIndex - expectedIndex_);
    h.lostSets = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, INT32_MIN, INT32_MAX));
    // Moves on whether or not the send succeeds, so lostSets counts only what was missing on
    // arrival; a drop in this queue is counted in queueDropped_ instead.
    expectedIndex_ = h.firstIndex + count;
    firstOfStream_ = false;
    auto* out = static_cast<std::uint8_t*>(body.data());
    NetWire::writeSamplesHeader({out, NetWire::SAMPLES_HEADER_BYTES}, h);
    // The values lie set by set, so the run starts from x channels values in: from 2 with 4
    // channels skips 8 values, or 16 bytes.
    std::memcpy(out + NetWire::SAMPLES_HEADER_BYTES, batch.values().data() + from * channels,
                2 * channels * count);
    const std::string_view topic = NetWire::topicOf(Kind::Samples);
    // Pairs with the acquire load that run() makes after it takes a message. It has to come before
    // the send, so that it covers everything written to the body.
    handedOver_.fetch_add(1, std::memory_order_release);
    // Never waits, so a full queue costs this batch and not the delivery thread's time. The topic
    // frame decides for both: ZeroMQ passes on a multipart message whole or not at all.
    if (!sockets_->push.send(zmq::buffer(topic),
                             zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
        queueDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    (void)sockets_->push.send(body, zmq::send_flags::none);
}

void StreamPublisher::pushJson(int kind, std::string json, std::int64_t mono, std::int64_t real) {
    NetWire::CommonHeader h;
    h.kind = static_cast<Kind>(kind);
    h.deviceId = options_.deviceId;
    // Events count separately from batches, each in its own sequence. As with batches, a refused
    // send leaves a gap.
    h.sequence = eventSequence_++;
    h.monotonicNs = mono;
    h.realtimeNs = real;
    const std::string body = NetWire::jsonBody(h, json);
    const std::string_view topic = NetWire::topicOf(h.kind);
    handedOver_.fetch_add(1, std::memory_order_release);
    if (!sockets_->push.send(zmq::buffer(topic),
                             zmq::send_flags::sndmore | zmq::send_flags::dontwait))
        return;
    (void)sockets_->push.send(zmq::buffer(body), zmq::send_flags::none);
}

void StreamPublisher::onEvent(const SampleEvent& event) {
    if (!running_.load(std::memory_order_relaxed)) return;
    if (event.kind == SampleEventKind::StreamStarted) {
        {
            // The new stream is stored before the command is queued, so the metadata that run()
            // builds on receiving it already describes this stream.
            std::lock_guard lock(streamMutex_);
            stream_ = event.stream;
            streamKnown_ = true;
        }
        // Keeps the first batch from being compared with the index the previous stream ended on,
        // which would report a false loss.
        firstOfStream_ = true;
        // The new stream's metadata goes out before its first batch.
        handedOver_.fetch_add(1, std::memory_order_release);
        (void)sockets_->push.send(zmq::buffer(CMD_REMETA), zmq::send_flags::dontwait);
    }
    if (event.kind == SampleEventKind::LinkLost) linkLost_.store(true);
    if (event.kind == SampleEventKind::LinkRestored) linkLost_.store(false);
    pushJson(static_cast<int>(Kind::Events), eventJson(event), event.monotonicNs, event.realtimeNs);
}

// ---- the publisher thread ----

void StreamPublisher::run() {
    KestLib::setCurrentThreadName("KestPublisher");
    Sockets& s = *sockets_;
    // The order matters: the loop below reads the results by position, 0 to 3. The key-check
    // socket comes last because it exists only with CURVE.
    std::vector<zmq::pollitem_t> items = {{s.pull.handle(), 0, ZMQ_POLLIN, 0},
                                          {s.pub.handle(), 0, ZMQ_POLLIN, 0},
                                          {s.time.handle(), 0, ZMQ_POLLIN, 0}};
    if (curve_) items.push_back({s.zap.handle(), 0, ZMQ_POLLIN, 0});

    std::string metaJson;
    std::string metaBody;
    std::uint64_t metaSequence = 0, statusSequence = 0, clockSequence = 0;
    // The body follows only if the topic frame was accepted; sent alone, it would be taken for the
    // start of another message.
    auto send = [&](Kind kind, std::string_view body) {
        const std::string_view topic = NetWire::topicOf(kind);
        if (s.pub.send(zmq::buffer(topic), zmq::send_flags::sndmore | zmq::send_flags::dontwait))
            (void)s.pub.send(zmq::buffer(body), zmq::send_flags::dontwait);
    };
    auto json = [&](Kind kind, std::uint64_t& sequence, const std::string& text) {
        NetWire::CommonHeader h;
        h.kind = kind;
        h.deviceId = options_.deviceId;
        h.sequence = sequence++;
        h.monotonicNs = monotonicNs();
        h.realtimeNs = realtimeNs();
        return NetWire::jsonBody(h, text);
    };
    // Sends the metadata when it changed, or always with `again`.
    auto meta = [&](bool again) {
        // Compares the bare text, because the full body carries a sequence and times that would
        // differ on each build. An unchanged repeat therefore goes out with its former sequence
        // and times, and a subscriber can recognise it as known.
        std::string now = metadataJson();
        if (now != metaJson || metaBody.empty()) {
            metaJson = std::move(now);
            metaBody = json(Kind::Meta, metaSequence, metaJson);
        } else if (!again) {
            return;
        }
        send(Kind::Meta, metaBody);
    };
    auto status = [&] {
        const auto stats = [&] {
            // Covers the call as well as the pointer test, so setFanOutStats() cannot replace the
            // function in the middle of it.
            std::lock_guard lock(streamMutex_);
            return fanOutStats_ ? fanOutStats_() : std::nullopt;
        }();
        const auto loss =
            hooks_.deviceLoss ? hooks_.deviceLoss() : std::pair<std::int64_t, std::int64_t>{};
        // The hook decides whether the link is up; linkLost_ only separates "lost" from "down"
        // when it is not. Without a hook the link is never reported as up.
        const bool up = hooks_.linkUp && hooks_.linkUp();
        const PublisherCounters c = counters();
        send(Kind::Status,
             json(Kind::Status, statusSequence,
                  fmt::format(
                      "{{\"link\":\"{}\",\"deviceDroppedSets\":{},\"deviceDuplicatedSets\":{},"
                      "\"fanOutDroppedBatches\":{},\"fanOutDroppedSets\":{},"
                      "\"fanOutDroppedEvents\":{},\"queueDroppedBatches\":{},"
                      "\"batchesPublished\":{},\"setsPublished\":{},\"eventsPublished\":{},"
                      "\"subscribeRequests\":{},\"refusedClients\":{},\"highWaterMark\":{}}}",
                      up ? "up" : (linkLost_.load() ? "lost" : "down"), loss.first, loss.second,
                      stats ? stats->droppedBatches : 0, stats ? stats->droppedSets : 0,
                      stats ? stats->droppedEvents : 0, c.queueDroppedBatches, c.batchesPublished,
                      c.setsPublished, c.eventsPublished, c.subscribeRequests, c.refusedClients,
                      options_.highWaterMark)));
    };
    auto clock = [&] {
        const auto m = hooks_.clock ? hooks_.clock() : std::nullopt;
        // The two clocks are read one right after the other, so their difference lets a subscriber
        // convert the monotonic times to wall-clock time.
        const std::int64_t mono = monotonicNs();
        const std::int64_t wallMinusMono = realtimeNs() - mono;
        std::string text;
        if (m) {
            // offsetNs is the host time at tic 0 if a tic were exactly 1 ms: tic 5000 at hostNs
            // 7000000000 gives 2000000000. The skew is not in it.
            text = fmt::format(
                "{{\"valid\":true,\"tic\":{},\"hostNs\":{},\"nsPerTic\":{},\"offsetNs\":{},"
                "\"skewPpm\":{},\"jitterNs\":{},\"points\":{},\"samples\":{},"
                "\"realtimeMinusMonotonicNs\":{}}}",
                m->tic, m->hostNs, jsonNumber(m->nsPerTic),
                m->hostNs - static_cast<std::int64_t>(m->tic) * 1000000, jsonNumber(m->skewPpm),
                jsonNumber(m->jitterNs), m->points, m->samples, wallMinusMono);
        } else {
            text =
                fmt::format("{{\"valid\":false,\"realtimeMinusMonotonicNs\":{}}}", wallMinusMono);
        }
        send(Kind::Clock, json(Kind::Clock, clockSequence, text));
    };
    auto serveTime = [&] {
        zmq::message_t request;
        if (!s.time.recv(request, zmq::recv_flags::dontwait)) return;
        // Stamped right after the receive, before the remaining frames and the parsing, so that
        // this work does not count as network delay for the client.
        const std::int64_t t1 = monotonicNs();
        // A request of several frames is none of ours; its reply follows all of them.
        bool several = false;
        for (bool more = request.more(); more;) {
            zmq::message_t rest;
            if (!s.time.recv(rest, zmq::recv_flags::none)) break;
            more = rest.more();
            several = true;
        }
        // Emptied so that it matches no known request and gets the error text. Some reply has to
        // be sent, because a REP socket does not receive again until it has answered.
        if (several) request.rebuild(0);
        timeRequests_.fetch_add(1, std::memory_order_relaxed);
        const std::string reply = NetWire::answerTimeRequest(
            {static_cast<const std::uint8_t*>(request.data()), request.size()}, t1, monotonicNs,
            [this] { return metadataJson(); });
        (void)s.time.send(zmq::buffer(reply), zmq::send_flags::dontwait);
    };
    auto serveZap = [&] {
        std::vector<zmq::message_t> frames;
        if (!zmq::recv_multipart(s.zap, std::back_inserter(frames), zmq::recv_flags::dontwait))
            return;
        bool allowed = false;
        // The frame count is checked before any frame is indexed, and the key's length before
        // memcmp reads it. Whatever fails here stays refused.
        if (frames.size() >= 7 && frames[5].to_string_view() == "CURVE" && frames[6].size() == 32) {
            // Read from disk for each handshake, so a key file added or removed takes effect for
            // the next connection without a restart.
            const auto keys = loadAllowedClients(options_.keysFolder);
            allowed = std::any_of(keys.begin(), keys.end(), [&](const CurveKey& k) {
                return std::memcmp(k.data(), frames[6].data(), k.size()) == 0;
            });
        }
        if (!allowed) {
            refusedClients_.fetch_add(1, std::memory_order_relaxed);
            log().warn("Refused a subscriber from {}: its key is not among the allowed clients",
                       frames.size() > 3 ? frames[3].to_string() : std::string("?"));
        }
        // Frame 1 of the request is its id and has to come back unchanged, or ZeroMQ cannot match
        // the verdict to the handshake.
        std::array<zmq::const_buffer, 6> reply = {
            zmq::str_buffer("1.0"),
            zmq::buffer(frames.size() > 1 ? frames[1].data() : nullptr,
                        frames.size() > 1 ? frames[1].size() : 0),
            allowed ? zmq::str_buffer("200") : zmq::str_buffer("400"),
            allowed ? zmq::str_buffer("OK") : zmq::str_buffer("client key not allowed"),
            zmq::str_buffer(""),
            zmq::str_buffer("")};
        (void)zmq::send_multipart(s.zap, reply, zmq::send_flags::dontwait);
    };

    auto nextTick = std::chrono::steady_clock::now();
    while (!stopping_.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextTick) {
            // Keeps the one-second rhythm without making up for lost ticks. Due at 10.0 s and
            // served at 10.2 s, the next is at 11.0 s; served only at 13.5 s, one more follows at
            // once and the rhythm goes on from there.
            nextTick = std::max(nextTick + TICK, now);
            meta(false);
            status();
            clock();
        }
        // nextTick is not before now at this point, so the wait is not negative; a negative
        // timeout would make the poll wait without limit.
        const auto wait = std::min<std::chrono::steady_clock::duration>(nextTick - now, POLL_BOUND);
        try {
            zmq::poll(items, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
        } catch (const zmq::error_t& e) {
            // A signal merely interrupts the poll, and continue skips the stale results. Any other
            // error ends this thread, and stop() still joins it and closes the sockets.
            if (e.num() != EINTR) {
                log().error("Publisher poll failed: {}", e.what());
                break;
            }
            continue;
        }
        if (items[0].revents & ZMQ_POLLIN) {
            for (int n = 0; n < BURST; ++n) {
                zmq::message_t topic;
                if (!s.pull.recv(topic, zmq::recv_flags::dontwait)) break;
                (void)handedOver_.load(std::memory_order_acquire);
                const std::string_view t = topic.to_string_view();
                if (t == CMD_STOP) return;
                if (t == CMD_REMETA) {
                    meta(false);
                    continue;
                }
                zmq::message_t body;
                // A message without a second frame is skipped. The blocking receive does not
                // stall, since ZeroMQ delivers the frames of a message together.
                if (!topic.more() || !s.pull.recv(body, zmq::recv_flags::none)) continue;
                // Worked out, like sets below, before the sends: a successful send empties the
                // message, and t points into topic.
                const bool samples = t == NetWire::topicOf(Kind::Samples);
                // The set count at offset 62, low byte first, where writeSamplesHeader() puts it:
                // bytes 0x2C and 0x01 make 300.
                const std::size_t sets =
                    samples && body.size() >= NetWire::SAMPLES_HEADER_BYTES
                        ? std::size_t{static_cast<const std::uint8_t*>(body.data())[62]} |
                              std::size_t{static_cast<const std::uint8_t*>(body.data())[63]} << 8
                        : 0;
                if (!s.pub.send(topic, zmq::send_flags::sndmore | zmq::send_flags::dontwait))
                    continue;
                (void)s.pub.send(body, zmq::send_flags::dontwait);
                if (samples) {
                    // Counts what the publishing socket accepted. ZeroMQ drops messages for a
                    // subscriber whose queue is full without reporting it here.
                    batchesPublished_.fetch_add(1, std::memory_order_relaxed);
                    setsPublished_.fetch_add(sets, std::memory_order_relaxed);
                } else {
                    eventsPublished_.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
        if (items[1].revents & ZMQ_POLLIN) {
            bool joined = false;
            zmq::message_t sub;
            // Takes all waiting notices first, so several subscriptions at once cause a single
            // repeat of the metadata. A first byte of 1 means subscribe, 0 unsubscribe.
            while (s.pub.recv(sub, zmq::recv_flags::dontwait)) {
                if (sub.size() > 0 && static_cast<const std::uint8_t*>(sub.data())[0] == 1) {
                    subscribeRequests_.fetch_add(1, std::memory_order_relaxed);
                    joined = true;
                }
            }
            // A late subscriber can decode only with the metadata.
            if (joined) meta(true);
        }
        if (items[2].revents & ZMQ_POLLIN) serveTime();
        // CURVE handshakes wait for this answer, so new subscribers get in only while this loop
        // keeps turning.
        if (curve_ && (items[3].revents & ZMQ_POLLIN)) serveZap();
    }
}

}  // namespace ServerModel
