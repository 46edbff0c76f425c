#pragma once
// StreamPublisher: a consumer of the sample stream that publishes its batches
// and events to other machines over ZeroMQ (docs/network-stream.md is the
// format). Off until start(); the owner registers it with the sample fan-out
// after a successful start and unregisters it before stop().
//
// Threads:
//  - onBatch/onEvent run on the fan-out's delivery thread for this consumer:
//    they encode each batch once and hand it, without waiting, to the
//    publisher thread through an in-process queue; when that is full the
//    batch is dropped and counted (queueDroppedBatches). The sample path
//    never waits for the network.
//  - the publisher thread owns the sockets: the XPUB socket subscribers
//    connect to (each subscriber has its own high-water mark: a slow one loses
//    its own messages; ZeroMQ does not report those drops, subscribers see
//    them as gaps in the batch sequence), the time service (NTP-style probes
//    and the info request) and, with CURVE, the ZAP handler that lets only
//    the allowed clients' keys in. It sends the metadata again whenever a
//    subscription arrives, and status and clock messages once a second.
//  - start, stop and counters may be called from any thread (start and stop
//    are serialised by the owner).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/ClockFit.h"
#include "sense/SampleConsumer.h"

namespace ServerModel {

// What the metadata tells besides the stream's shape.
struct StreamFacts {
    std::vector<std::string> channelNames;  // configured names, may be fewer than channels
    std::string unit = "digital units";     // unit of one digital step
    std::vector<double> scale;              // per-channel unit per step; empty: none
    std::string libraryVersion;
    std::string firmwareVersion;  // "" while the device has not told
    std::string source;           // "device" or "emulator"
};

struct PublisherCounters {
    std::uint64_t batchesPublished = 0;  // handed to ZeroMQ
    std::uint64_t setsPublished = 0;
    std::uint64_t queueDroppedBatches = 0;  // the publisher thread's queue was full
    std::uint64_t eventsPublished = 0;
    std::uint64_t subscribeRequests = 0;  // subscriptions seen (subscribers joining)
    std::uint64_t timeRequests = 0;
    std::uint64_t refusedClients = 0;  // CURVE clients whose key is not allowed
};

class StreamPublisher final : public SampleConsumer {
  public:
    struct Options {
        std::string endpoint;      // tcp://HOST:PORT or ipc://PATH
        std::string timeEndpoint;  // empty: next to the endpoint (timeEndpointFor)
        std::string keysFolder;    // CURVE keys (StreamSecurity.h)
        int highWaterMark = 256;   // batches that may wait per subscriber
        std::uint32_t deviceId = 0;
    };
    struct Hooks {
        std::function<StreamFacts()> facts;
        std::function<std::optional<ClockMapping>()> clock;
        std::function<bool()> linkUp;
        // Sets the device's loss check counted missing and repeated, so far.
        std::function<std::pair<std::int64_t, std::int64_t>()> deviceLoss;
        // This consumer's counts in the fan-out (drops of its bounded queue).
        std::function<std::optional<ConsumerStats>()> fanOutStats;
    };

    explicit StreamPublisher(Hooks hooks);
    ~StreamPublisher() override;
    StreamPublisher(const StreamPublisher&) = delete;
    StreamPublisher& operator=(const StreamPublisher&) = delete;

    // Binds and starts the publisher thread; false with the reason in
    // `problem` (a non-loopback endpoint without keys names the missing file).
    bool start(const Options& options, std::string& problem);
    // Ends the thread and closes the sockets. Call after unregistering.
    void stop();
    bool running() const { return running_.load(); }
    const Options& options() const { return options_; }
    std::string timeEndpoint() const { return timeEndpoint_; }
    bool usesCurve() const { return curve_; }
    std::string serverKeyFingerprint() const { return fingerprint_; }
    PublisherCounters counters() const;
    // Replaces the fan-out stats hook once registered.
    void setFanOutStats(std::function<std::optional<ConsumerStats>()> stats);

    void onBatch(const SampleBatch& batch) override;
    void onEvent(const SampleEvent& event) override;

    // The metadata JSON as it stands (for the info request and tests).
    std::string metadataJson() const;

  private:
    struct Sockets;
    void run();
    void pushJson(int kind, std::string json, std::int64_t monotonicNs, std::int64_t realtimeNs);
    void publishRun(const SampleBatch& batch, std::size_t from, std::size_t count);

    Hooks hooks_;
    Options options_;
    std::string timeEndpoint_;
    bool curve_ = false;
    std::string fingerprint_;
    std::unique_ptr<Sockets> sockets_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};

    // Delivery thread only.
    std::uint64_t batchSequence_ = 0;
    std::uint64_t expectedIndex_ = 0;
    bool firstOfStream_ = true;
    std::uint64_t eventSequence_ = 0;

    mutable std::mutex streamMutex_;
    StreamInfo stream_;  // guarded by streamMutex_: the stream the metadata describes
    bool streamKnown_ = false;
    std::function<std::optional<ConsumerStats>()> fanOutStats_;  // guarded by streamMutex_

    std::atomic<std::uint64_t> batchesPublished_{0};
    std::atomic<std::uint64_t> setsPublished_{0};
    std::atomic<std::uint64_t> queueDropped_{0};
    std::atomic<std::uint64_t> eventsPublished_{0};
    std::atomic<std::uint64_t> subscribeRequests_{0};
    std::atomic<std::uint64_t> timeRequests_{0};
    std::atomic<std::uint64_t> refusedClients_{0};
    std::atomic<bool> linkLost_{false};
    // libzmq (not built with ThreadSanitizer) hands messages between threads
    // through queues the sanitizer cannot see; this counter, raised before
    // each hand-over and read after each receipt, shows it the order.
    std::atomic<std::uint64_t> handedOver_{0};
};

}  // namespace ServerModel
