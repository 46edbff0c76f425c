#pragma once
// What StimConfigManager's translation units share and nothing else sees: the
// record of a queued transaction (TxInfo), what the manager knows of a slot
// beyond its configuration (SlotTracking), the effects an operation computes
// under the lock and applies after it (Effects, run), and the journal's line
// helpers. StimConfigManager.cpp has the registries and the operations,
// StimConfigManagerDevice.cpp the answers and reports of the device.

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/KestLogger.h"
#include "base/Text.h"
#include "protocol/wire/MessageIds.h"
#include "stim/StimConfigManager.h"

namespace KestLib::Types {
namespace stimdetail {

inline Logger& log() {
    static Logger& l = KestLogger::getLogger("KestLib.Types.StimConfigManager");
    return l;
}

inline std::uint8_t low8(int v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}

inline std::shared_ptr<Command> stimCommand(std::uint16_t subId,
                                            const std::vector<std::uint8_t>& body) {
    return std::make_shared<Command>(STIM, subId, static_cast<std::uint16_t>(body.size()),
                                     std::span<const std::uint8_t>(body));
}

// Journal lines: "event=NAME" and then key=value fields (docs/stimulation.md);
// the host puts the time stamps in front.
inline std::string journalLine(const char* event) {
    return std::string("event=") + event;
}
// A value as one field: quoted when it holds a blank, a quote or '='.
inline std::string journalValue(const std::string& v) {
    if (!v.empty() && v.find_first_of(" \t\"=\\") == std::string::npos) return v;
    std::string out = "\"";
    for (const char c : v) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}
inline std::string maskText(std::uint8_t mask) {
    std::string out;
    for (int i = 0; i < 8; ++i)
        if (mask & (1u << i)) out += (out.empty() ? "" : ",") + std::to_string(i);
    return out.empty() ? "-" : out;
}
// The commands of a transaction as main/sub:payload, in order.
inline std::string commandsText(const Transaction& t) {
    std::string out;
    for (const auto& c : t.getCommandList()) {
        out += (out.empty() ? "" : ",") + std::to_string(c->getCommandId()) + "/" +
               std::to_string(c->getSubCommandId()) + ":" +
               (c->payload().empty() ? std::string("-") : hexDump(c->payload()));
    }
    return out.empty() ? "-" : out;
}

}  // namespace stimdetail

enum class TxKind { Start, Change, Stop, Config };

// What a queued transaction of the manager was for, kept by its finished handler.
struct StimConfigManager::TxInfo {
    TxKind kind = TxKind::Config;
    bool stopAll = false;    // a stopAllStim: its slots take the names it gives
    std::uint8_t slots = 0;  // the slots it addresses
    std::array<std::uint32_t, NUM_WAVEFORMS> generations{};
    bool journaled = false;
    std::optional<std::uint16_t> startSeq;        // its start command
    std::optional<std::uint16_t> delayedStopSeq;  // its delayed stop
    // It carries a CS change away from the electrodes of these channels (which
    // the device may hold for the slot).
    std::vector<std::string> switchesFrom;
    bool delayedStart = false;  // its start is a delayed one (reported when due)
    bool endsByItself = false;  // a one-shot or a single burst
};

// What the manager knows of a slot beyond its configuration: its transactions
// in flight, its delayed commands on the device, and what it may hand out.
struct StimConfigManager::SlotTracking {
    struct Pended {
        std::uint16_t seq = 0;
        std::int64_t dueMs = 0;
        bool start = false;
    };
    // Bumped when the device forgets everything of the slot (a confirmed
    // emergency stop or reset): answers of older transactions leave it alone.
    std::uint32_t generation = 0;
    int outstanding = 0;                      // queued transactions not finished
    bool stopRequested = false;               // a stop was queued and is not answered yet
    bool stateUnknown = false;                // the host cannot vouch for what the slot runs
    bool awaitingEmergency = false;           // an emergency stop withdrew a transaction of it
    bool deviceBusy = false;                  // its bit in the last status block
    bool autoStopSent = false;                // once per busy indication
    std::vector<Pended> pended;               // delayed commands sent and not reported
    std::string lastChannel;                  // the channel of its last start
    std::optional<WaveformMode> startedMode;  // the mode of its last start
    // The channel whose electrodes the device may still drive in this slot: a
    // switch away from it is queued and not confirmed (a refused switch leaves
    // them driven). The slot shows busy for it too meanwhile.
    std::vector<std::string> switchingFrom;

    bool pendedStartOutstanding() const {
        return std::any_of(pended.begin(), pended.end(), [](const Pended& p) { return p.start; });
    }
    void forgetPended(std::optional<std::uint16_t> seq) {
        if (seq) std::erase_if(pended, [&](const Pended& p) { return p.seq == *seq; });
    }
};

// The finished handlers of queued transactions outlive nothing: the manager's
// destructor closes the gate and waits for a handler that is running.
class StimConfigManager::CallbackGate {
  public:
    explicit CallbackGate(StimConfigManager& m) : target_(&m) {}
    template <class F>
    void run(F&& f) {
        active_.fetch_add(1);
        if (!closed_.load()) f(*target_);
        active_.fetch_sub(1);
    }
    void close() {
        closed_.store(true);
        while (active_.load() != 0) std::this_thread::yield();
    }

  private:
    StimConfigManager* target_;
    std::atomic<bool> closed_{false};
    std::atomic<int> active_{0};
};

struct StimConfigManager::Effects final : AmplitudeWarningSink {
    struct Queued {
        std::shared_ptr<Transaction> t;
        std::string label;
        std::string journal;  // the event's journal line, without the sequence number
        int awaitMs = 0;      // > 0: the caller waits this long for its answer
        std::vector<StimulationEvent> stimEvents;  // posted with its journal line
    };
    std::vector<Queued> queued;
    std::vector<std::string> warnings;
    std::vector<StimStatusArgs> events;
    std::vector<std::string> journal;  // lines of events without a transaction
    std::vector<StimulationEvent>
        stimEvents;                  // events without a transaction, posted with those lines
    std::vector<std::string> texts;  // for the caller's debug string
    std::vector<std::string> notes;  // taken for the caller's debug string
    bool stimInProgress = false;
    bool forceOneUpdate = false;
    std::uint64_t emergency = 0;  // the emergency-stop state, read once per call

    void amplitudeWarning(const std::string&, const std::string& text) override {
        warnings.push_back(text);
    }
};

template <class Body>
int StimConfigManager::run(Body&& body, OutcomeText* text) {
    Effects fx;
    int rc = 0;
    {
        std::lock_guard lock(mutex_);
        ScopedAmplitudeWarningSink sink(&fx);
        fx.emergency = host_.emergencyState();
        if (text) fx.notes = std::exchange(notes_, {});
        rc = body(fx);
    }
    return apply(fx, rc, text);
}

}  // namespace KestLib::Types
