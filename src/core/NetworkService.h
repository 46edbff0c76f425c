#pragma once
// NetworkService: the sample stream for other machines (docs/network-stream.md).
// It owns the stream publisher (off until the settings, KEST_PUBLISH_ENDPOINT
// or kest_publish_start turn it on) and the clock tracker that maps device
// tics to host time, both consumers of the sample fan-out, and it puts the
// mapping into the shared-memory ring's header.
//
// The application object constructs it and hands it what it needs; it never
// reaches into the application. Every operation may be called from any thread:
// start and stop are serialised by the service's mutex.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/INIFile3.h"
#include "base/OutcomeText.h"
#include "config/KestConfigFile.h"
#include "core/SensingService.h"
#include "net/ClockTracker.h"
#include "net/StreamPublisher.h"

namespace ServerModel {

class NetworkService {
  public:
    static constexpr const char* ENDPOINT_KEY = "PublishEndpoint";
    static constexpr const char* KEYS_FOLDER_KEY = "PublishKeysFolder";
    static constexpr const char* HIGH_WATER_MARK_KEY = "PublishHighWaterMark";
    static constexpr const char* DEVICE_ID_KEY = "PublishDeviceId";
    static constexpr const char* ENDPOINT_VARIABLE = "KEST_PUBLISH_ENDPOINT";
    // Where a start without an endpoint publishes when none is configured.
    static constexpr const char* DEFAULT_ENDPOINT = "tcp://127.0.0.1:5555";
    static constexpr int DEFAULT_HIGH_WATER_MARK = 256;  // batches: about 2 s at 1000 Hz

    // What the service asks of the rest of the application.
    struct Collaborators {
        std::function<std::string()> libraryVersion;
        std::function<std::string()> firmwareVersion;  // "" while not known
        std::function<bool()> emulatorRunning;
        std::function<bool()> linkUp;
        std::function<std::shared_ptr<const KestLib::KestConfigFile>()> configFile;
    };

    struct Status {
        bool publishing = false;
        std::string endpoint;
        std::string timeEndpoint;
        bool curve = false;
        PublisherCounters counters;
        ConsumerStats fanOut;  // the publisher's queue in the sample fan-out
    };

    // Registers the clock tracker and starts publishing when the settings or
    // the environment name an endpoint (a failure is logged, the library goes on).
    NetworkService(SensingService& sensing, const KestLib::INIFile3& settings,
                   Collaborators collaborators);
    ~NetworkService();
    NetworkService(const NetworkService&) = delete;
    NetworkService& operator=(const NetworkService&) = delete;

    // endpoint empty: the configured one, else DEFAULT_ENDPOINT (loopback).
    // Publishing on another endpoint
    // stops the current one first. The outcome in words goes to `text`.
    int startPublishing(const std::string& endpoint, KestLib::OutcomeText& text);
    int stopPublishing(KestLib::OutcomeText& text);
    Status status() const;
    // The endpoint the settings or KEST_PUBLISH_ENDPOINT name ("" for none).
    std::string configuredEndpoint() const;

    std::optional<ClockMapping> clockMapping() const { return clock_->mapping(); }
    std::optional<std::int64_t> hostTimeForTic(std::uint32_t tic) const {
        return clock_->hostTimeForTic(tic);
    }

  private:
    StreamFacts facts() const;
    void stopLocked();

    SensingService& sensing_;
    Collaborators collaborators_;
    std::string settingsEndpoint_;
    std::string keysFolder_;
    int highWaterMark_ = DEFAULT_HIGH_WATER_MARK;
    std::uint32_t deviceId_ = 0;

    std::shared_ptr<ClockTracker> clock_;
    ConsumerId clockId_ = 0;

    mutable std::mutex mutex_;
    std::shared_ptr<StreamPublisher> publisher_;  // guarded by mutex_
    ConsumerId publisherId_ = 0;                  // guarded by mutex_
};

}  // namespace ServerModel
