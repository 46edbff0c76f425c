/*
 * Keeps the current link record under a mutex and the connection count in an atomic, and calls the
 * view and the protocol only after the mutex is released.
 */
#include "transport/LinkContext.h"

#include "base/KestLogger.h"
#include "base/ViewInterface.h"

namespace ServerModel {

LinkContext::LinkContext(SessionHost& host, ProtocolPort& protocol)
    : host_(host),
      protocol_(protocol),
      logger_(KestLib::KestLogger::getLogger("ServerModel.SessionManager")) {}

ViewInterface& LinkContext::view() {
    return host_.view();
}

std::shared_ptr<Link> LinkContext::kestConnection() const {
    std::lock_guard lock(mutex_);
    return kestConnection_;
}

void LinkContext::setKestConnection(std::shared_ptr<Link> connection) {
    std::lock_guard lock(mutex_);
    kestConnection_ = std::move(connection);
}

void LinkContext::clearKestConnection(const Link* only) {
    // Locals are destroyed in reverse order, so this must stay declared before the guard for the
    // last reference to go after the unlock.
    std::shared_ptr<Link> dropped;  // released outside the lock
    std::lock_guard lock(mutex_);
    if (only == nullptr || kestConnection_.get() == only) dropped = std::move(kestConnection_);
}

void LinkContext::linkLost(const std::shared_ptr<Link>& link, const std::string& reason) {
    if (!link || !link->markLossReported(reason)) return;
    logger_.error("The link to the ENS was lost: {}", reason);
    // Passing the link leaves a newer connection in place if one has already replaced it.
    clearKestConnection(link.get());
    protocol_.linkLost(*link, reason);
}

int LinkContext::addConnection() {
    // fetch_add returns the old value; adding 1 gives this call's own count, which a separate load
    // might not.
    const int count = connectionCount_.fetch_add(1) + 1;
    view().writeOutput("Updating Connection Count");
    view().updateConnectionCount(count);
    return count;
}

int LinkContext::removeConnection() {
    const int count = connectionCount_.fetch_sub(1) - 1;
    view().updateConnectionCount(count);
    return count;
}

void LinkContext::resetConnectionCount() {
    connectionCount_.store(0);
    view().updateConnectionCount(0);
}

}  // namespace ServerModel
