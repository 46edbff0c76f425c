#pragma once
// ListenerList: event listeners that may be added and removed from any thread
// while the event is being raised. The list is copied on write; raising takes
// a snapshot and calls the listeners outside the lock, on the raising thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ServerModel {

using ListenerId = std::uint64_t;

template <class Sender, class Args>
class ListenerList {
  public:
    using Handler = std::function<void(Sender&, const Args&)>;

    ListenerId add(Handler handler) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<Entries>(*entries_);
        const ListenerId id = ++lastId_;
        next->emplace_back(id, std::move(handler));
        entries_ = std::move(next);
        return id;
    }
    bool remove(ListenerId id) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<Entries>();
        for (const auto& e : *entries_)
            if (e.first != id) next->push_back(e);
        const bool removed = next->size() != entries_->size();
        entries_ = std::move(next);
        return removed;
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return entries_->empty();
    }
    void raise(Sender& sender, const Args& args) const {
        std::shared_ptr<const Entries> snapshot;
        {
            std::lock_guard lock(mutex_);
            snapshot = entries_;
        }
        for (const auto& e : *snapshot) e.second(sender, args);
    }

  private:
    using Entries = std::vector<std::pair<ListenerId, Handler>>;
    mutable std::mutex mutex_;
    std::shared_ptr<const Entries> entries_ = std::make_shared<Entries>();
    ListenerId lastId_ = 0;
};

}  // namespace ServerModel
