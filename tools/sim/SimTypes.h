#pragma once
// Types shared by the emulator's parts: a decoded request message, a handler's
// reply, what the device sends, and where it goes.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestsim {

using Bytes = std::vector<std::uint8_t>;

// One command message of a received transaction.
struct Request {
    std::uint16_t mainId = 0;
    std::uint16_t subId = 0;
    std::uint16_t seq = 0;  // message sequence number, echoed in the response
    std::span<const std::uint8_t> payload;
};

// What the device does after the whole response transaction has been sent.
enum class PostAction { None, Disconnect, Reconnect, PowerOnReset, ClearKeepAliveFailure };

// A handler's answer to one request: a payload, or a device error code (then the
// response carries the id with bit 15 set and the code as its payload).
struct Reply {
    std::uint32_t error = 0;
    Bytes payload;
    PostAction post = PostAction::None;
    bool reject = false;  // an unknown message: answered with the reject message 0x0EEE

    static Reply ok(Bytes payload = {}) {
        return Reply{0, std::move(payload), PostAction::None, false};
    }
    static Reply fail(std::uint32_t code) { return Reply{code, {}, PostAction::None, false}; }
    static Reply then(PostAction action) { return Reply{0, {}, action, false}; }
    static Reply rejected() { return Reply{0, {}, PostAction::None, true}; }
};

// Main id and sub id of a command; a rule with anySub matches every sub id.
struct CommandMatch {
    std::uint16_t mainId = 0;
    std::uint16_t subId = 0;
    bool anySub = false;

    bool matches(std::uint16_t mainId_, std::uint16_t subId_) const {
        return mainId == mainId_ && (anySub || subId == subId_);
    }
};

// A transaction the device sends.
struct Outgoing {
    enum class Kind { Response, TransactionError, Pended, Stream };
    Kind kind = Kind::Response;
    Bytes bytes;
    // (main, sub) of the commands a response answers, for the fault rules.
    std::vector<CommandMatch> answered;
};

// Where the device model's output goes (the emulator's link, or a test).
class DeviceSink {
  public:
    virtual ~DeviceSink() = default;
    virtual void send(Outgoing transaction) = 0;
    // SIMULATE_DISCONNECT / SIMULATE_RECONNECT, after their answer was sent.
    virtual void disconnect() = 0;
    virtual void reconnect() = 0;
};

}  // namespace kestsim
