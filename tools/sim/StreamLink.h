#pragma once
// What the emulator's two links share: one stream socket at a time, read in a
// loop that setReading can pause, written in order through a WriteQueue and
// closed once the queued bytes are out. The derived link brings the socket up
// (connects or accepts), says how a close on request is done, and decides what
// follows a loss. Everything runs on the emulator's io_context thread.

#include <asio.hpp>

#include <array>
#include <span>
#include <string>

#include "SimLink.h"
#include "WriteQueue.h"
#include "base/KestLogger.h"

namespace kestsim {

template <class Socket>
class StreamLink : public SimLink {
  public:
    void write(Bytes bytes) final {
        if (!up_) return;
        writes_.push(socket_, std::move(bytes));
    }
    void close(bool reset) final {
        if (!up_) return;
        resetOnClose_ = reset;
        writes_.closeWhenDrained();
    }
    void setReading(bool reading) final {
        reading_ = reading;
        if (reading && readPaused_ && up_) {
            readPaused_ = false;
            read();
        }
    }
    bool isUp() const final { return up_; }
    std::size_t queuedBytes() const final { return writes_.queuedBytes(); }

  protected:
    // loggerName: where "link down" lines go; closedByHost: the reason a loss
    // gives when the host ends the connection.
    StreamLink(asio::io_context& io, LinkListener& listener, const char* loggerName,
               std::string closedByHost)
        : listener_(listener),
          socket_(io),
          writes_([this](const asio::error_code& ec) { lost("write failed: " + ec.message()); },
                  [this] { closeNow(); }),
          loggerName_(loggerName),
          closedByHost_(std::move(closedByHost)) {}

    // socket_ is connected: the link is up and reading, nothing pending.
    void markUp() {
        up_ = true;
        resetOnClose_ = false;
        reading_ = true;
        readPaused_ = false;
    }

    // Reads the connection of the present generation until it ends or reading
    // is switched off.
    void read() {
        const auto gen = generation_;
        socket_.async_read_some(
            asio::buffer(buffer_), [this, gen](const asio::error_code& ec, std::size_t n) {
                if (stopped_ || gen != generation_ || !up_) return;
                if (ec) {
                    lost(ec == asio::error::eof ? closedByHost_ : ec.message());
                    return;
                }
                listener_.linkBytes(std::span<const std::uint8_t>(buffer_.data(), n));
                if (up_ && gen == generation_) {
                    if (reading_)
                        read();
                    else
                        readPaused_ = true;
                }
            });
    }

    // The connection is gone: queued bytes are dropped, the listener is told,
    // then afterLoss runs. Nothing happens when no connection was up.
    void lost(const std::string& why) {
        if (!up_) return;
        discardConnection();
        KestLib::KestLogger::getLogger(loggerName_).info("link down: {}", why);
        listener_.linkDown(why);
        afterLoss();
    }

    // Closes the socket and forgets the connection without telling anyone.
    void discardConnection() {
        up_ = false;
        ++generation_;
        writes_.clear();
        asio::error_code ignored;
        socket_.close(ignored);
    }

    // Ends the connection once close() has drained the writes (resetOnClose_
    // says how); it ends in lost().
    virtual void closeNow() = 0;
    virtual void afterLoss() {}

    LinkListener& listener_;
    Socket socket_;
    WriteQueue<Socket> writes_;
    bool up_ = false;
    bool stopped_ = false;
    bool resetOnClose_ = false;
    // Bumped whenever a connection ends or begins: handlers of an older one do nothing.
    unsigned generation_ = 0;

  private:
    const char* loggerName_;
    std::string closedByHost_;
    std::array<std::uint8_t, 65536> buffer_{};
    bool reading_ = true;
    bool readPaused_ = false;  // no read outstanding because reading is off
};

}  // namespace kestsim
