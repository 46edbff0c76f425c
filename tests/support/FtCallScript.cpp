/*
 * Keeps one entry per kind of call, which script() fills and next() uses up while counting, under
 * one mutex.
 */
#include "support/FtCallScript.h"

namespace ServerModel {

void FtCallScript::script(FtCall call, std::vector<FT_STATUS> statuses, FT_STATUS thereafter) {
    std::lock_guard lock(mutex_);
    Entry& e = entries_[static_cast<std::size_t>(call)];
    // Replaces statuses left over from an earlier script; the call count carries on.
    e.pending.assign(statuses.begin(), statuses.end());
    e.thereafter = thereafter;
}

FT_STATUS FtCallScript::next(FtCall call) {
    FT_STATUS status;
    std::function<void(FtCall)> observer;
    {
        std::lock_guard lock(mutex_);
        Entry& e = entries_[static_cast<std::size_t>(call)];
        ++e.count;
        // With two pending statuses, the third and later calls get `thereafter`.
        if (e.pending.empty()) {
            status = e.thereafter;
        } else {
            status = e.pending.front();
            e.pending.pop_front();
        }
        observer = observer_;
    }
    // Called on a copy after unlocking, so the observer can itself use script() or count() without
    // deadlock.
    if (observer) observer(call);
    return status;
}

int FtCallScript::count(FtCall call) const {
    std::lock_guard lock(mutex_);
    return entries_[static_cast<std::size_t>(call)].count;
}

void FtCallScript::setObserver(std::function<void(FtCall)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

}  // namespace ServerModel
