/*
 * Holds received bytes between a producing and a consuming thread, with one mutex guarding the
 * queue, the state flags, the time-outs and the event. deliver appends at the back while Read
 * advances head_, and both wait on changed_, which is notified when bytes, room, a lost link or
 * closing may end a wait. A lost link still lets the queued bytes be read, whereas closing refuses
 * new calls at once.
 */
#include "transport/usb/QueuedD2xxDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ServerModel {

bool QueuedD2xxDevice::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// A closed device outranks a lost link. The answer is a snapshot, as the lock is gone on return; a
// subclass that needs it to hold must keep its own lock against closeTransport.
FT_STATUS QueuedD2xxDevice::usableStatus() const {
    std::lock_guard lock(mutex_);
    if (!open_) return FT_INVALID_HANDLE;
    return linkLost_ ? FT_IO_ERROR : FT_OK;
}

// The bridge's line settings mean nothing to a FIFO whose bytes arrive through a
// queue; they are accepted while the handle is valid.
FT_STATUS QueuedD2xxDevice::SetDataCharacteristics(std::uint8_t, std::uint8_t, std::uint8_t) {
    return usableStatus();
}
FT_STATUS QueuedD2xxDevice::SetFlowControl(std::uint16_t, std::uint8_t, std::uint8_t) {
    return usableStatus();
}
FT_STATUS QueuedD2xxDevice::SetBaudRate(std::uint32_t) {
    return usableStatus();
}
FT_STATUS QueuedD2xxDevice::SetUSBParameters(std::uint32_t, std::uint32_t) {
    return usableStatus();
}
FT_STATUS QueuedD2xxDevice::SetLatencyTimer(std::uint8_t) {
    return usableStatus();
}
FT_STATUS QueuedD2xxDevice::ResetPort() {
    return usableStatus();
}
FT_STATUS QueuedD2xxDevice::CyclePort() {
    return usableStatus();
}

FT_STATUS QueuedD2xxDevice::SetTimeouts(std::uint32_t readTimeoutMs, std::uint32_t writeTimeoutMs) {
    std::lock_guard lock(mutex_);
    if (!open_) return FT_INVALID_HANDLE;
    readTimeoutMs_ = readTimeoutMs;
    writeTimeoutMs_ = writeTimeoutMs;
    return FT_OK;
}

std::uint32_t QueuedD2xxDevice::writeTimeoutMs() const {
    std::lock_guard lock(mutex_);
    return writeTimeoutMs_;
}

FT_STATUS QueuedD2xxDevice::Purge(std::uint32_t mask) {
    std::unique_lock lock(mutex_);
    if (!open_) return FT_INVALID_HANDLE;
    if (mask & FT_PURGE_RX) {
        rx_.clear();
        head_ = 0;
        lock.unlock();
        changed_.notify_all();  // room for a waiting reader
    }
    return FT_OK;
}

// Bytes already queued do not signal the new event, so a caller has to look at GetQueueStatus
// before its first wait.
FT_STATUS QueuedD2xxDevice::SetEventNotification(std::uint32_t mask,
                                                 std::shared_ptr<KestLib::AutoResetEvent> event) {
    std::lock_guard lock(mutex_);
    if (!open_) return FT_INVALID_HANDLE;
    eventMask_ = mask;
    event_ = std::move(event);
    return FT_OK;
}

FT_STATUS QueuedD2xxDevice::GetQueueStatus(std::uint32_t& rxBytes) {
    std::lock_guard lock(mutex_);
    rxBytes = 0;
    if (!open_) return FT_INVALID_HANDLE;
    const std::size_t queued = queuedLocked();
    if (queued == 0 && linkLost_) return FT_IO_ERROR;
    rxBytes = static_cast<std::uint32_t>(queued);
    return FT_OK;
}

FT_STATUS QueuedD2xxDevice::Read(std::span<std::uint8_t> buffer, std::uint32_t& bytesReturned) {
    std::unique_lock lock(mutex_);
    bytesReturned = 0;
    if (!open_) return FT_INVALID_HANDLE;
    const auto enough = [&] { return !open_ || linkLost_ || queuedLocked() >= buffer.size(); };
    if (readTimeoutMs_ == 0) {
        changed_.wait(lock, enough);
    } else {
        changed_.wait_for(lock, std::chrono::milliseconds(readTimeoutMs_), enough);
    }
    // Running out of time is no error: with 40 bytes queued and 100 asked for, the caller gets
    // FT_OK and 40 once the time-out passes.
    const std::size_t n = std::min(queuedLocked(), buffer.size());
    if (n == 0 && !open_) return FT_INVALID_HANDLE;
    if (n == 0 && linkLost_ && !buffer.empty()) return FT_IO_ERROR;
    std::memcpy(buffer.data(), rx_.data() + head_, n);
    head_ += n;
    if (head_ == rx_.size()) {
        rx_.clear();
        head_ = 0;
    }
    bytesReturned = static_cast<std::uint32_t>(n);
    lock.unlock();
    changed_.notify_all();
    return FT_OK;
}

FT_STATUS QueuedD2xxDevice::Close() {
    {
        std::lock_guard lock(mutex_);
        if (!open_) return FT_INVALID_HANDLE;
        open_ = false;
        event_.reset();
    }
    // Must come before closeTransport: a reader thread asleep in deliver on a full queue wakes
    // here and sees open_ false; otherwise joining it would hang.
    changed_.notify_all();
    closeTransport();
    return FT_OK;
}

// Releases the caller's lock, so the caller must not touch guarded members afterwards. The event
// is copied first, because Close may reset event_ as soon as the mutex is free.
void QueuedD2xxDevice::signalLocked(std::unique_lock<std::mutex>& lock) {
    auto event = (eventMask_ & FT_EVENT_RXCHAR) ? event_ : nullptr;
    lock.unlock();
    changed_.notify_all();
    if (event) event->set();
}

bool QueuedD2xxDevice::deliver(std::span<const std::uint8_t> bytes) {
    std::unique_lock lock(mutex_);
    // The limit is checked before the append, so the last chunk may overshoot it: one byte below 8
    // MiB, a 64 KiB chunk is still taken whole.
    changed_.wait(lock, [&] { return !open_ || queuedLocked() < MAX_QUEUED_BYTES; });
    if (!open_) return false;
    // Drops the read part only once it is about half of the vector: with head_ at 600 of 1000, 400
    // bytes move. Small reads thus do not cost a move on every delivery.
    if (head_ > 0 && head_ >= rx_.size() / 2) {
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
    signalLocked(lock);
    return true;
}

void QueuedD2xxDevice::markLinkLost() {
    std::unique_lock lock(mutex_);
    linkLost_ = true;
    signalLocked(lock);  // a receive thread asleep on the event must see it
}

bool QueuedD2xxDevice::linkLost() const {
    std::lock_guard lock(mutex_);
    return linkLost_;
}

}  // namespace ServerModel
