// GCC flags every atomic fence under ThreadSanitizer (-Wtsan), and Asio's
// handlers have many; they are sound, so the warning is off in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "Emulator.h"

#include "Readiness.h"
#include "TcpClientLink.h"
#include "UsbSocketServer.h"
#include "base/Clock.h"
#include "base/KestLogger.h"
#include "base/Text.h"

namespace kestsim {

using namespace KestLib;

namespace {
Logger& log() {
    return KestLogger::getLogger("kestsim.Emulator");
}
const Clock& clock() {
    return SteadyClock::instance();
}
// Longer than the 5000 ms the library waits for its POR answer.
constexpr std::chrono::milliseconds kDisconnectGrace{8000};
}  // namespace

// Members are built in the order the header declares them, so faults_ exists before model_
// receives it. model_ also gets *this while the rest of the object, link_ included, is not built
// yet.
Emulator::Emulator(const SimOptions& options, asio::io_context& io)
    : options_(options),
      io_(io),
      faults_(options.device.seed),
      model_(options.device, clock(), faults_, *this),
      framer_(options.maxTransaction, Millis(options.partialTimeoutMs)),
      timer_(io),
      disconnectTimer_(io) {
    for (const auto& [kind, arg] : options.faults) faults_.add(kind, arg);
}

Emulator::~Emulator() {
    if (link_) link_->shutdown();
    if (control_) control_->shutdown();
}

// The control socket is opened first, then the link, and readiness is announced only after both
// have started. A non-empty usbSerial selects the USB socket server and leaves the TCP settings
// unused. The closing schedule() arms the first model deadline.
void Emulator::start() {
    if (!options_.controlPath.empty()) {
        control_ = std::make_unique<ControlServer>(io_, options_.controlPath, *this);
        control_->start();
    }
    if (!options_.usbSerial.empty()) {
        link_ = std::make_unique<UsbSocketServer>(io_, options_.usbSerial, *this);
    } else {
        TcpLinkSettings s{options_.host,
                          options_.port,
                          options_.connectTimeoutMs,
                          options_.autoConnect,
                          options_.reconnectDelayMs,
                          options_.reconnect};
        link_ = std::make_unique<TcpClientLink>(io_, s, *this);
    }
    link_->start();
    log().info("kest-ens-sim: firmware {}.{}, {} slots, {}", options_.device.fwMajor,
               options_.device.fwMinor, options_.device.waveformSlots, link_->describe());
    announceReady();
    schedule();
}

void Emulator::stop(int exitCode) {
    // Only the first call counts: a later one returns here and cannot overwrite the exit code.
    if (stopped_) return;
    stopped_ = true;
    exitCode_ = exitCode;
    timer_.cancel();
    // cancel() only queues the wait handlers, so none of them can erase its entry from delayed_
    // while this loop walks the list.
    for (auto& t : delayed_) t.cancel();
    if (link_) link_->shutdown();
    if (control_) control_->shutdown();
    io_.stop();
}

void Emulator::requestStop() {
    // After the control reply has been written.
    asio::post(io_, [this] { stop(0); });
}

void Emulator::write(Bytes bytes) {
    // A delayed response gets here long after send() looked at the link, so the state is checked
    // again and the bytes are discarded when the link is down.
    if (!link_ || !link_->isUp()) return;
    if (log().isDebugEnabled()) log().debug("sent [{}]", hexDump(bytes));
    link_->write(std::move(bytes));
}

void Emulator::send(Outgoing tx) {
    if (!link_ || !link_->isUp() || stopped_) return;
    if (tx.kind == Outgoing::Kind::Stream && link_->queuedBytes() > kMaxQueuedBytes) {
        model_.noteDroppedStream(1);
        return;
    }
    FaultInjector::ResponseFate fate;
    if (tx.kind == Outgoing::Kind::Response || tx.kind == Outgoing::Kind::Pended)
        fate = faults_.responseFate(tx.answered);
    if (fate.drop) {
        log().info("fault: response not sent");
        model_.noteNotDelivered();
    } else if (fate.delayMs > 0) {
        log().info("fault: response sent {} ms late", fate.delayMs);
        auto& t = delayed_.emplace_back(io_);
        t.expires_after(std::chrono::milliseconds(fate.delayMs));
        auto it = std::prev(delayed_.end());
        t.async_wait([this, it, bytes = std::move(tx.bytes)](const asio::error_code& ec) mutable {
            delayed_.erase(it);
            if (ec || !link_ || !link_->isUp()) return;
            // It shows the device as it is when it leaves, not when it was answered.
            model_.restampStatus(bytes);
            for (auto& w : faults_.shapeWrite(std::move(bytes))) write(std::move(w));
        });
    } else {
        for (auto& w : faults_.shapeWrite(std::move(tx.bytes))) write(std::move(w));
    }
    if (fate.close != FaultInjector::ResponseFate::Close::None) {
        closeLink(fate.close == FaultInjector::ResponseFate::Close::Reset);
    }
}

void Emulator::disconnect() {
    // The library stops its session right after this command: it sends a POR and
    // then closes. Closing at once would lose that POR, so the connection is left
    // to the host and closed here only when it lingers.
    log().info("SIMULATE_DISCONNECT: the host is ending the session");
    // Setting the expiry cancels a wait already pending, so a repeated command starts the grace
    // period afresh.
    disconnectTimer_.expires_after(kDisconnectGrace);
    disconnectTimer_.async_wait([this](const asio::error_code& ec) {
        if (ec || !link_ || !link_->isUp()) return;
        log().info("SIMULATE_DISCONNECT: the host kept the connection, closing it");
        closeLink(false);
    });
}

void Emulator::reconnect() {
    // Sent by the library at a later session start, over the connection that the
    // emulator's own reconnect already made: nothing more to do then.
    if (link_ && link_->isUp()) {
        log().info("SIMULATE_RECONNECT: already connected");
        return;
    }
    log().info("SIMULATE_RECONNECT: connecting again");
    reconnectLink();
}

void Emulator::closeLink(bool reset) {
    if (link_) link_->close(reset);
}

void Emulator::reconnectLink() {
    if (link_) link_->reconnect();
}

void Emulator::linkUp(bool usb) {
    // Bytes of a half-received transaction from an earlier connection must not be joined to the
    // new stream.
    framer_.reset();
    model_.onConnected(usb);
    schedule();
}

void Emulator::linkBytes(std::span<const std::uint8_t> bytes) {
    if (log().isDebugEnabled()) log().debug("received [{}]", hexDump(bytes));
    for (auto& event : framer_.feed(bytes, clock().now())) {
        if (auto* tx = std::get_if<FramedTransaction>(&event)) {
            model_.handleTransaction(*tx);
        } else {
            model_.rejectTransaction(std::get<FrameError>(event));
        }
        // Handling a transaction can close the link, for example through a close-after rule in
        // send(). The remaining events belong to that ended connection and are skipped.
        if (!link_->isUp()) break;
    }
    model_.poll();
    schedule();
}

void Emulator::linkDown(const std::string& why) {
    log().info("connection lost: {}", why);
    // Without this, the grace timer of the old connection could close the next one.
    disconnectTimer_.cancel();
    framer_.reset();
    model_.onDisconnected();
    schedule();
}

void Emulator::linkFailed(const std::string& why, int exitCode) {
    log().error("{}", why);
    stop(exitCode);
}

void Emulator::schedule() {
    if (stopped_) return;
    std::optional<Millis> next = model_.nextDeadline();
    // The earlier deadline wins: with the model due at 500 and the framer at 350, the timer is set
    // to 350. With neither, it is left idle.
    if (const auto f = framer_.deadline(); f && (!next || *f < *next)) next = f;
    if (!next) {
        timer_.cancel();
        return;
    }
    // The deadline is used directly as time since the steady_clock epoch, so clock() must count
    // from that epoch. Setting it cancels the previous wait, whose handler then sees an error and
    // does nothing; this is why schedule() may be called after any change.
    timer_.expires_at(std::chrono::steady_clock::time_point(*next));
    timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) onTimer();
    });
}

void Emulator::onTimer() {
    // The timer does not record which deadline woke it, so both the framer and the model are
    // asked, and schedule() arms the next one.
    if (const auto e = framer_.expire(clock().now())) model_.rejectTransaction(*e);
    model_.poll();
    schedule();
}

}  // namespace kestsim
