/*
 * Publishes the sample stream on a network endpoint and keeps a mapping from device tics to host
 * time. Sample batches reach the clock tracker and the publisher as two separate consumers of the
 * sensing service's fan-out; each new mapping goes into the ring's header, and the publisher asks
 * for it through a hook. The tracker is registered for the service's whole life, while the
 * publisher comes and goes with start and stop. The mutex guards the publisher and its consumer
 * id, which are set and cleared together.
 */
#include "core/NetworkService.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/KestLogger.h"
#include "base/Text.h"
#include "config/ChannelScale.h"
#include "kestlib.h"
#include "net/StreamSecurity.h"

namespace ServerModel {
namespace {
KestLib::Logger& log() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("ServerModel.NetworkService");
    return l;
}

std::string setting(const KestLib::INIFile3& ini, const char* key) {
    if (!ini.DoesParameterExist("KestLibSettings", key)) return "";
    return std::string(KestLib::trimBlanks(ini.get("KestLibSettings", key)));
}

// An absent or blank key gives the fallback silently; anything else unusable gives it with a
// warning. The whole text must be a number: "12x" leaves end at the x and is refused.
long numberSetting(const KestLib::INIFile3& ini, const char* key, long fallback, long low,
                   long high) {
    const std::string text = setting(ini, key);
    if (text.empty()) return fallback;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || v < low || v > high) {
        log().warn("{} = {} is not a number from {} to {}; {} is used", key, text, low, high,
                   fallback);
        return fallback;
    }
    return v;
}

class KeptText final : public KestLib::OutcomeText {
  public:
    void set(std::string text) override { text_ = std::move(text); }
    void append(std::string_view text) override { text_ += text; }
    std::string get() const override { return text_; }

  private:
    std::string text_;
};

// Added to a monotonic time in nanoseconds, this offset gives the wall-clock time. It is taken
// anew for each clock fit, so a wall clock that was set meanwhile shows in the next fit.
std::int64_t wallMinusMonotonicNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() -
           duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

NetworkService::NetworkService(SensingService& sensing, const KestLib::INIFile3& settings,
                               Collaborators collaborators)
    : sensing_(sensing), collaborators_(std::move(collaborators)) {
    settingsEndpoint_ = setting(settings, ENDPOINT_KEY);
    keysFolder_ = setting(settings, KEYS_FOLDER_KEY);
    highWaterMark_ = static_cast<int>(
        numberSetting(settings, HIGH_WATER_MARK_KEY, DEFAULT_HIGH_WATER_MARK, 1, 1000000));
    deviceId_ =
        static_cast<std::uint32_t>(numberSetting(settings, DEVICE_ID_KEY, 0, 0, 0xFFFFFFFFL));

    // Readers of the ring on this host map tics with the same fit.
    clock_ = std::make_shared<ClockTracker>([&ring = sensing_.ring()](const ClockMapping& m) {
        ClockFitInfo fit;
        fit.points = m.points;
        fit.tic = m.tic;
        fit.hostNs = m.hostNs;
        fit.nsPerTic = m.nsPerTic;
        fit.skewPpm = m.skewPpm;
        fit.jitterNs = m.jitterNs;
        fit.realtimeMinusMonotonicNs = wallMinusMonotonicNs();
        ring.setClockFit(fit);
    });
    // The tracker has to exist before publishing starts below, because the publisher's clock hook
    // copies this shared pointer.
    clockId_ = sensing_.registerSampleConsumer(clock_, {"clock", 256});

    if (!configuredEndpoint().empty()) {
        KeptText text;
        if (startPublishing("", text) != 0)
            log().error("Publishing the sample stream did not start: {}", text.get());
    }
}

// The publisher ends first: its hooks hold this service and references into sensing_, so it must
// not run on after either is gone.
NetworkService::~NetworkService() {
    std::lock_guard lock(mutex_);
    stopLocked();
    if (clockId_ != 0) sensing_.unregisterSampleConsumer(clockId_);
}

// A variable that is set but empty counts as not set, so it cannot switch off an endpoint named in
// the settings.
std::string NetworkService::configuredEndpoint() const {
    if (const char* e = std::getenv(ENDPOINT_VARIABLE); e && *e) return e;
    return settingsEndpoint_;
}

// Takes no lock, so the publisher's hook can call it while start or stop holds mutex_.
// Collaborators that were not supplied leave their field at its default, and the source is then
// "device".
StreamFacts NetworkService::facts() const {
    StreamFacts f;
    const ChannelInfo info = sensing_.ring().channelInfo();
    f.channelNames = info.names;
    // Only ever lengthens the list: 3 names for 4 channels gain one empty name, so each counted
    // channel has an entry.
    if (f.channelNames.size() < info.count) f.channelNames.resize(info.count);
    if (collaborators_.configFile) {
        if (const auto file = collaborators_.configFile()) {
            const auto scales = KestLib::senseChannelScales(*file);
            if (!scales.empty()) {
                f.unit = scales.front().unit;
                for (const auto& s : scales) f.scale.push_back(s.unitsPerStep);
            }
        }
    }
    if (collaborators_.libraryVersion) f.libraryVersion = collaborators_.libraryVersion();
    if (collaborators_.firmwareVersion) f.firmwareVersion = collaborators_.firmwareVersion();
    f.source =
        collaborators_.emulatorRunning && collaborators_.emulatorRunning() ? "emulator" : "device";
    return f;
}

// The endpoint is chosen in the order argument, environment variable, settings, default. A
// repeated start on the same endpoint changes nothing and returns SESSION_ALREADY_STARTED_OK.
int NetworkService::startPublishing(const std::string& endpoint, KestLib::OutcomeText& text) {
    std::string target = endpoint.empty() ? configuredEndpoint() : endpoint;
    if (target.empty()) target = DEFAULT_ENDPOINT;
    std::lock_guard lock(mutex_);
    if (publisher_ && publisher_->options().endpoint == target) {
        text.set("Publishing on " + target + " already");
        return static_cast<int>(SESSION_ALREADY_STARTED_OK);
    }
    // The old publisher goes before the new one is tried, so when the new start fails nothing is
    // published any more.
    stopLocked();
    StreamPublisher::Hooks hooks;
    hooks.facts = [this] { return facts(); };
    hooks.clock = [clock = clock_] { return clock->mapping(); };
    hooks.linkUp = collaborators_.linkUp;
    hooks.deviceLoss = [&sensing = sensing_] {
        return std::pair<std::int64_t, std::int64_t>{sensing.getDroppedSampleCount(),
                                                     sensing.getDuplicatedSampleCount()};
    };
    auto publisher = std::make_shared<StreamPublisher>(std::move(hooks));
    StreamPublisher::Options options;
    options.endpoint = target;
    options.keysFolder = keysFolder_;
    options.highWaterMark = highWaterMark_;
    options.deviceId = deviceId_;
    std::string problem;
    if (!publisher->start(options, problem)) {
        text.set(problem);
        log().error("{}", problem);
        // The code is picked by the wording of the problem: a text containing "CURVE" is reported
        // as a key error. Changing that wording in the publisher changes the code returned here.
        return static_cast<int>(problem.find("CURVE") != std::string::npos
                                    ? SESSION_SECURITY_API_PRIVATE_KEY_ERROR
                                    : METHOD_EXECUTION_EXCEPTION);
    }
    // As many batches as the high-water mark may wait in the fan-out before
    // they drop there; each is handed on at once.
    const ConsumerId id = sensing_.registerSampleConsumer(
        publisher, {"publisher", static_cast<std::size_t>(std::max(256, highWaterMark_)), true});
    // Id 0 means that the fan-out refused the consumer. The publisher is already started by then
    // and has to be stopped here, since publisher_ does not hold it yet.
    if (id == 0) {
        publisher->stop();
        text.set("The sample fan-out takes no more consumers");
        return static_cast<int>(METHOD_EXECUTION_EXCEPTION);
    }
    // Possible only now, as the statistics are looked up by the id that registration returned.
    publisher->setFanOutStats([&fanOut = sensing_.fanOut(), id] { return fanOut.stats(id); });
    publisher_ = std::move(publisher);
    publisherId_ = id;
    text.set("Publishing on " + target + " (time service " + publisher_->timeEndpoint() +
             (publisher_->usesCurve() ? ", CURVE" : "") + ")");
    return 0;
}

// The caller holds mutex_, and calling it with no publisher is harmless. The consumer is
// unregistered before the publisher stops, so the fan-out does not keep a stopped publisher on its
// list.
void NetworkService::stopLocked() {
    if (!publisher_) return;
    sensing_.unregisterSampleConsumer(publisherId_);
    publisher_->stop();
    publisher_.reset();
    publisherId_ = 0;
}

int NetworkService::stopPublishing(KestLib::OutcomeText& text) {
    std::lock_guard lock(mutex_);
    if (!publisher_) {
        text.set("Not publishing");
        return 0;
    }
    // Worded before the stop, which resets publisher_ and with it the endpoint.
    text.set("Stopped publishing on " + publisher_->options().endpoint);
    stopLocked();
    return 0;
}

NetworkService::Status NetworkService::status() const {
    std::lock_guard lock(mutex_);
    Status s;
    if (!publisher_) return s;
    s.publishing = true;
    s.endpoint = publisher_->options().endpoint;
    s.timeEndpoint = publisher_->timeEndpoint();
    s.curve = publisher_->usesCurve();
    s.counters = publisher_->counters();
    // No statistics for this id leave the default values in place.
    if (const auto stats = sensing_.fanOut().stats(publisherId_)) s.fanOut = *stats;
    return s;
}

}  // namespace ServerModel
