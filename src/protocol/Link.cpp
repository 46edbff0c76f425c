/*
 * Numbers each link and lets only the first loss report store its reason.
 */
#include "protocol/Link.h"

namespace ServerModel {
namespace {
// Starts at 1, because ResponseProcessor uses 0 for no link.
std::atomic<std::uint64_t> gNextLinkId{1};
}

Link::Link() : id_(gNextLinkId.fetch_add(1)) {}

bool Link::markLossReported(const std::string& reason) {
    if (lossReported_.exchange(true)) return false;
    std::lock_guard lock(reasonMutex_);
    lossReason_ = reason;
    return true;
}

std::string Link::lossReason() const {
    std::lock_guard lock(reasonMutex_);
    return lossReason_;
}

}  // namespace ServerModel
