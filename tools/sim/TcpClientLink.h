#pragma once
// The WiFi path: the device connects as a TCP client to the host's server.
// The first connect is retried every 100 ms for the connect time-out (without
// limit with autoConnect); after a loss the link reconnects after the
// reconnect delay and keeps retrying without limit, unless reconnecting is off
// (then only reconnect() brings it back).

#include <asio.hpp>

#include <array>
#include <chrono>
#include <optional>

#include "SimLink.h"
#include "WriteQueue.h"

namespace kestsim {

struct TcpLinkSettings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 49998;
    int connectTimeoutMs = 30000;
    bool retryForever = false;
    int reconnectDelayMs = 200;
    bool reconnect = true;
};

class TcpClientLink final : public SimLink {
  public:
    TcpClientLink(asio::io_context& io, TcpLinkSettings settings, LinkListener& listener);

    void start() override;
    void write(Bytes bytes) override;
    void close(bool reset) override;
    void reconnect() override;
    void shutdown() override;
    bool isUp() const override { return up_; }
    std::size_t queuedBytes() const override { return writes_.queuedBytes(); }
    std::string describe() const override;
    std::size_t connectAttempts() const override { return attempts_; }

  private:
    using Clock = std::chrono::steady_clock;
    void connectSoon(std::chrono::milliseconds delay, std::optional<Clock::time_point> giveUpAt);
    void attempt();
    void read();
    void lost(const std::string& why);
    void closeNow();

    asio::io_context& io_;
    TcpLinkSettings settings_;
    LinkListener& listener_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer retry_;
    std::optional<Clock::time_point> giveUpAt_;
    std::array<std::uint8_t, 65536> buffer_{};
    WriteQueue<asio::ip::tcp::socket> writes_;
    bool up_ = false;
    bool stopped_ = false;
    bool resetOnClose_ = false;
    bool reconnectAsked_ = false;
    unsigned generation_ = 0;
    std::size_t attempts_ = 0;
};

}  // namespace kestsim
