#pragma once
// The ordered writes of one stream socket: at most one async_write in flight;
// a close asked for while bytes wait happens once they are written.

#include <asio.hpp>

#include <deque>
#include <functional>
#include <memory>

#include "SimTypes.h"

namespace kestsim {

template <class Socket>
class WriteQueue {
  public:
    // onError runs when a write fails; onDrained when the queue empties after a
    // close request.
    WriteQueue(std::function<void(const asio::error_code&)> onError,
               std::function<void()> onDrained)
        : onError_(std::move(onError)), onDrained_(std::move(onDrained)) {}

    void push(Socket& socket, Bytes bytes) {
        queued_ += bytes.size();
        queue_.push_back(std::make_shared<Bytes>(std::move(bytes)));
        if (!writing_) next(socket);
    }
    // Calls onDrained now when nothing waits, else after the last write.
    void closeWhenDrained() {
        closing_ = true;
        if (!writing_ && queue_.empty()) finish();
    }
    void clear() {
        queue_.clear();
        queued_ = 0;
        closing_ = false;
        ++generation_;
        writing_ = false;
    }
    std::size_t queuedBytes() const { return queued_; }

  private:
    void finish() {
        closing_ = false;
        onDrained_();
    }
    void next(Socket& socket) {
        if (queue_.empty()) {
            if (closing_) finish();
            return;
        }
        writing_ = true;
        const auto gen = generation_;
        auto bytes = queue_.front();  // kept alive by the handler, whatever clear() does
        asio::async_write(socket, asio::buffer(*bytes),
                          [this, &socket, gen, bytes](const asio::error_code& ec, std::size_t) {
                              if (gen != generation_)
                                  return;  // the connection was dropped meanwhile
                              writing_ = false;
                              queued_ -= bytes->size();
                              queue_.pop_front();
                              if (ec) {
                                  onError_(ec);
                                  return;
                              }
                              next(socket);
                          });
    }
    std::function<void(const asio::error_code&)> onError_;
    std::function<void()> onDrained_;
    std::deque<std::shared_ptr<Bytes>> queue_;
    std::size_t queued_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    unsigned generation_ = 0;
};

}  // namespace kestsim
