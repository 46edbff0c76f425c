#pragma once
// The WiFi path: the device connects as a TCP client to the host's server.
// The first connect is retried every 100 ms for the connect time-out (without
// limit with autoConnect); after a loss the link reconnects after the
// reconnect delay and keeps retrying without limit, unless reconnecting is off
// (then only reconnect() brings it back). Reconnect attempts follow
// reconnectRetryDelay: a host that restarts its session soon after a stop
// finds the emulator within a few milliseconds of listening again.

#include <asio.hpp>

#include <chrono>
#include <optional>

#include "StreamLink.h"

namespace kestsim {

struct TcpLinkSettings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 49998;
    int connectTimeoutMs = 30000;
    bool retryForever = false;
    int reconnectDelayMs = 5;
    bool reconnect = true;
};

// How long a failed reconnect waits before the next attempt, by the time since
// the loss: 5 ms for the first second, 20 ms up to a minute, then 100 ms.
std::chrono::milliseconds reconnectRetryDelay(std::chrono::steady_clock::duration sinceLoss);

class TcpClientLink final : public StreamLink<asio::ip::tcp::socket> {
  public:
    TcpClientLink(asio::io_context& io, TcpLinkSettings settings, LinkListener& listener);

    void start() override;
    void reconnect() override;
    void shutdown() override;
    std::string describe() const override;
    std::size_t connectAttempts() const override { return attempts_; }

  private:
    using Clock = std::chrono::steady_clock;
    void connectSoon(std::chrono::milliseconds delay, std::optional<Clock::time_point> giveUpAt);
    void attempt();
    void closeNow() override;
    void afterLoss() override;

    asio::io_context& io_;
    TcpLinkSettings settings_;
    asio::steady_timer retry_;
    std::optional<Clock::time_point> giveUpAt_;
    // When the link was lost, while attempts reconnect after a loss.
    std::optional<Clock::time_point> lostAt_;
    bool reconnectAsked_ = false;
    std::size_t attempts_ = 0;
};

}  // namespace kestsim
