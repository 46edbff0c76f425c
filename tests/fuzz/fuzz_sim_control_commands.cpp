// The emulator's control language: any request lines, against a device that
// has executed a few host transactions, each get exactly one answer that is a
// single line of well-formed JSON with its "ok" field, never a crash, a hang or
// a read out of bounds, also for requests that change the device (faults,
// close, reconnect, lockout).
//
// Input: request lines separated by '\n'; a line beginning with '>' is instead
// a host transaction for the device (the rest of the line as bytes).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/Clock.h"
#include "sim/ControlCommands.h"
#include "sim/DeviceModel.h"
#include "sim/FaultInjector.h"
#include "sim/TransactionFramer.h"

namespace {
using KestLib::Millis;

// Throws away whatever the device sends, so its traffic never reaches the checks; only the control
// answers do.
struct Sink final : kestsim::DeviceSink {
    void send(kestsim::Outgoing) override {}
    void disconnect() override {}
    void reconnect() override {}
};

// Holds a real device model, fault injector and framer, while the link is just the flag up_. The
// model is built from config_, clock_, faults_ and sink_, so those members must stay declared
// before model_.
class Target final : public kestsim::ControlTarget {
  public:
    Target() : model_(config_, clock_, faults_, sink_) { model_.onConnected(false); }
    kestsim::DeviceModel& model() override { return model_; }
    kestsim::FaultInjector& faults() override { return faults_; }
    bool linkUp() const override { return up_; }
    // The quotes and the newline are deliberate: an answer that repeats this name unescaped would
    // fail the JSON or single-line check.
    std::string linkName() const override { return "tcp \"fuzz\"\n"; }
    std::size_t connectAttempts() const override { return 3; }
    std::string arguments() const override { return "false 50 true 4 \"49998\""; }
    void closeLink(bool) override {
        up_ = false;
        model_.onDisconnected();
    }
    void reconnectLink() override {
        up_ = true;
        model_.onConnected(false);
    }
    void setLinkReading(bool) override {}
    void requestStop() override {}
    void changed() override {}

    // The framer lives as long as the target, so bytes it still holds from one '>' line can be
    // completed by the next. Byte 0x0A never arrives here, because it ends the input line.
    void hostSends(std::span<const std::uint8_t> bytes) {
        for (auto& e : framer_.feed(bytes, clock_.now())) {
            if (auto* t = std::get_if<kestsim::FramedTransaction>(&e))
                model_.handleTransaction(*t);
            else
                model_.rejectTransaction(std::get<kestsim::FrameError>(e));
        }
        // Within this class time moves only here: the clock starts at 1000 ms and reads 1015 after
        // three host lines. The poll comes after the step so that the model sees the new time.
        clock_.set(clock_.now() + Millis(5));
        model_.poll();
    }

  private:
    kestsim::DeviceConfig config_;
    KestLib::ManualClock clock_{Millis(1000)};
    kestsim::FaultInjector faults_{1};
    Sink sink_;
    kestsim::DeviceModel model_;
    kestsim::TransactionFramer framer_;
    bool up_ = true;
};

// A minimal JSON reader: true when `s` from `i` holds one value.
struct Json {
    std::string_view s;
    std::size_t i = 0;
    int depth = 0;
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    bool lit(std::string_view w) {
        if (s.substr(i, w.size()) != w) return false;
        i += w.size();
        return true;
    }
    bool string() {
        if (i >= s.size() || s[i] != '"') return false;
        for (++i; i < s.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20) return false;
            if (c == '"') return ++i, true;
            if (c == '\\') {
                if (++i >= s.size()) return false;
                if (s[i] == 'u') {
                    // Leaves i on the fourth hex digit; the outer loop's increment then steps past
                    // it.
                    for (int k = 0; k < 4; ++k)
                        if (++i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])))
                            return false;
                } else if (std::string_view("\"\\/bfnrt").find(s[i]) == std::string_view::npos) {
                    return false;
                }
            }
        }
        return false;
    }
    // Takes the longest run of number characters and requires at least one; their grammar is not
    // checked.
    bool number() {
        const std::size_t from = i;
        if (i < s.size() && s[i] == '-') ++i;
        while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.' ||
                                s[i] == 'e' || s[i] == 'E' || s[i] == '+' || s[i] == '-'))
            ++i;
        return i > from;
    }
    bool value() {
        // Bounds the recursion: 64 nested values pass, a 65th fails. This return leaves depth
        // raised, which is harmless because every caller then gives up too.
        if (++depth > 64) return false;
        ws();
        bool ok = false;
        if (i >= s.size())
            ok = false;
        else if (s[i] == '{')
            ok = container('}', true);
        else if (s[i] == '[')
            ok = container(']', false);
        else if (s[i] == '"')
            ok = string();
        else
            ok = lit("true") || lit("false") || lit("null") || number();
        --depth;
        ws();
        return ok;
    }
    // Expects i on the opening bracket. The empty case is settled first, so after a comma another
    // member is required and "[1,]" fails.
    bool container(char close, bool object) {
        ++i;
        ws();
        if (i < s.size() && s[i] == close) return ++i, true;
        for (;;) {
            ws();
            if (object) {
                if (!string()) return false;
                ws();
                if (!lit(":")) return false;
            }
            if (!value()) return false;
            if (lit(",")) continue;
            return lit(std::string_view(&close, 1));
        }
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Target target;
    kestsim::ControlCommands commands(target);
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    // Host lines and empty lines count towards the 64 too. An empty line between two newlines is
    // still executed as a request and needs an answer.
    for (int lines = 0; lines < 64 && !rest.empty(); ++lines) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.front() == '>') {
            target.hostSends(
                std::span(reinterpret_cast<const std::uint8_t*>(line.data()) + 1, line.size() - 1));
            continue;
        }
        const std::string answer = commands.execute(line);
        Json json{answer};
        if (answer.find('\n') != std::string::npos) __builtin_trap();
        // The value must end exactly at the end of the answer, so trailing text after the closing
        // brace traps.
        if (answer.empty() || answer.front() != '{' || !json.value() || json.i != answer.size())
            __builtin_trap();
        if (answer.find("\"ok\":") == std::string::npos) __builtin_trap();
    }
    return 0;
}
