// GCC flags every atomic fence under ThreadSanitizer (-Wtsan), and Asio's
// handlers have many; they are sound, so the warning is off in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "TcpClientLink.h"

#include "base/KestLogger.h"

namespace kestsim {

using namespace std::chrono_literals;

namespace {
KestLib::Logger& log() {
    return KestLib::KestLogger::getLogger("kestsim.TcpClientLink");
}
constexpr auto kRetryPeriod = 100ms;
}  // namespace

std::chrono::milliseconds reconnectRetryDelay(std::chrono::steady_clock::duration sinceLoss) {
    // A refused connect on the host costs next to nothing; the host's listening
    // socket is usually back within a second of its session stop (a restart).
    if (sinceLoss < 1s) return 5ms;
    // The bounds are exclusive: a loss 999 ms ago still gives 5 ms, exactly 1 s gives 20 ms and
    // exactly 60 s gives 100 ms.
    if (sinceLoss < 60s) return 20ms;
    return kRetryPeriod;
}

TcpClientLink::TcpClientLink(asio::io_context& io, TcpLinkSettings settings, LinkListener& listener)
    : StreamLink(io, listener, "kestsim.TcpClientLink", "the host closed the connection"),
      io_(io),
      settings_(std::move(settings)),
      retry_(io) {}

std::string TcpClientLink::describe() const {
    return "TCP " + settings_.host + ":" + std::to_string(settings_.port);
}

void TcpClientLink::start() {
    std::optional<Clock::time_point> giveUpAt;
    if (!settings_.retryForever)
        giveUpAt = Clock::now() + std::chrono::milliseconds(settings_.connectTimeoutMs);
    connectSoon(0ms, giveUpAt);
}

// Setting the timer's expiry cancels a wait still pending, whose handler then gets an error and
// does nothing, so a new call replaces the earlier schedule. An empty giveUpAt means no time
// limit.
void TcpClientLink::connectSoon(std::chrono::milliseconds delay,
                                std::optional<Clock::time_point> giveUpAt) {
    giveUpAt_ = giveUpAt;
    retry_.expires_after(delay);
    retry_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopped_) attempt();
    });
}

void TcpClientLink::attempt() {
    asio::error_code ec;
    asio::ip::tcp::resolver resolver(io_);
    const auto endpoints = resolver.resolve(settings_.host, std::to_string(settings_.port), ec);
    if (ec || endpoints.empty()) {
        listener_.linkFailed("cannot resolve " + settings_.host + ": " + ec.message(), 3);
        return;
    }
    // The connect handler keeps this number, so a handler left from an earlier attempt or
    // connection sees a mismatch and returns without touching the new socket.
    const auto gen = ++generation_;
    ++attempts_;
    socket_ = asio::ip::tcp::socket(io_);
    socket_.async_connect(*endpoints.begin(), [this, gen](const asio::error_code& ec) {
        if (stopped_ || gen != generation_) return;
        if (ec) {
            socket_.close();
            // The limit is tested only after a failed connect. With 30000 ms, a failure at 29950
            // ms still schedules one more attempt about 100 ms later, and linkFailed follows if
            // that fails too.
            if (giveUpAt_ && Clock::now() >= *giveUpAt_) {
                listener_.linkFailed("no server at " + describe() + " (" + ec.message() + ")", 3);
                return;
            }
            connectSoon(lostAt_ ? reconnectRetryDelay(Clock::now() - *lostAt_) : kRetryPeriod,
                        giveUpAt_);
            return;
        }
        // Cleared so that the next loss starts again with the shortest retry delay.
        lostAt_.reset();
        asio::error_code ignored;
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        markUp();
        log().info("connected to {}", describe());
        listener_.linkUp(false);
        read();
    });
}

void TcpClientLink::closeNow() {
    if (!up_) return;
    asio::error_code ignored;
    if (resetOnClose_) {
        // Lingering for zero seconds makes the close inside lost() send a reset instead of a
        // normal end, so it must be set before that call.
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }
    lost(resetOnClose_ ? "connection reset on request" : "connection closed on request");
}

void TcpClientLink::afterLoss() {
    if (stopped_) return;
    // lost() calls this after the listener has been told. reconnectAsked_ allows one reconnect
    // even when the setting is off.
    if (settings_.reconnect || reconnectAsked_) {
        reconnectAsked_ = false;
        lostAt_ = Clock::now();
        connectSoon(std::chrono::milliseconds(settings_.reconnectDelayMs), std::nullopt);
    }
}

void TcpClientLink::reconnect() {
    // While up, the queued bytes go out first; closeNow() then runs lost(), and afterLoss() finds
    // the flag and schedules the connect.
    if (up_) {
        reconnectAsked_ = true;
        resetOnClose_ = false;
        writes_.closeWhenDrained();
        return;
    }
    retry_.cancel();
    // An earlier loss time is kept, so asking again does not restart the delay steps.
    if (!lostAt_) lostAt_ = Clock::now();
    connectSoon(0ms, std::nullopt);
}

void TcpClientLink::shutdown() {
    // Set first so that timer and socket handlers still to run return early. discardConnection()
    // leaves the listener uninformed.
    stopped_ = true;
    retry_.cancel();
    asio::error_code ignored;
    if (up_) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    discardConnection();
}

}  // namespace kestsim
