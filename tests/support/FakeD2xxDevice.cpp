/*
 * Plays a USB device in memory for tests. A device call first takes a status from the script, and
 * anything but FT_OK is returned at once, before the base class is reached; otherwise the base
 * class carries the call out. Write differs: it records the bytes itself and hands them to the
 * test's handler, which can answer through inject.
 */
#include "support/FakeD2xxDevice.h"

namespace ServerModel {

FakeD2xxDevice::FakeD2xxDevice(std::shared_ptr<FtCallScript> script, WriteHandler onWrite)
    : script_(std::move(script)), onWrite_(std::move(onWrite)) {}

void FakeD2xxDevice::inject(std::span<const std::uint8_t> bytes) {
    deliver(bytes);
}
void FakeD2xxDevice::unplug() {
    markLinkLost();
}

std::vector<std::uint8_t> FakeD2xxDevice::written() const {
    std::lock_guard lock(writtenMutex_);
    return written_;
}

// Expands to a whole function body that returns on both paths, so nothing may follow it. The
// arguments are evaluated only when the script answers FT_OK.
#define KEST_FAKE_SCRIPTED(call, ...)                                  \
    if (const FT_STATUS s = script_->next(FtCall::call); s != FT_OK) { \
        return s;                                                      \
    }                                                                  \
    return QueuedD2xxDevice::call(__VA_ARGS__)

FT_STATUS FakeD2xxDevice::SetDataCharacteristics(std::uint8_t w, std::uint8_t s, std::uint8_t p) {
    KEST_FAKE_SCRIPTED(SetDataCharacteristics, w, s, p);
}
FT_STATUS FakeD2xxDevice::SetFlowControl(std::uint16_t f, std::uint8_t on, std::uint8_t off) {
    KEST_FAKE_SCRIPTED(SetFlowControl, f, on, off);
}
FT_STATUS FakeD2xxDevice::SetBaudRate(std::uint32_t b) {
    KEST_FAKE_SCRIPTED(SetBaudRate, b);
}
FT_STATUS FakeD2xxDevice::SetUSBParameters(std::uint32_t in, std::uint32_t out) {
    KEST_FAKE_SCRIPTED(SetUSBParameters, in, out);
}
FT_STATUS FakeD2xxDevice::SetTimeouts(std::uint32_t r, std::uint32_t w) {
    KEST_FAKE_SCRIPTED(SetTimeouts, r, w);
}
FT_STATUS FakeD2xxDevice::SetLatencyTimer(std::uint8_t l) {
    KEST_FAKE_SCRIPTED(SetLatencyTimer, l);
}
FT_STATUS FakeD2xxDevice::Purge(std::uint32_t m) {
    KEST_FAKE_SCRIPTED(Purge, m);
}
FT_STATUS FakeD2xxDevice::SetEventNotification(std::uint32_t m,
                                               std::shared_ptr<KestLib::AutoResetEvent> e) {
    KEST_FAKE_SCRIPTED(SetEventNotification, m, std::move(e));
}
FT_STATUS FakeD2xxDevice::GetQueueStatus(std::uint32_t& n) {
    // Cleared here because a scripted failure returns before the base class could set it.
    n = 0;
    KEST_FAKE_SCRIPTED(GetQueueStatus, n);
}
FT_STATUS FakeD2xxDevice::Read(std::span<std::uint8_t> b, std::uint32_t& n) {
    n = 0;
    KEST_FAKE_SCRIPTED(Read, b, n);
}
FT_STATUS FakeD2xxDevice::ResetPort() {
    KEST_FAKE_SCRIPTED(ResetPort);
}
FT_STATUS FakeD2xxDevice::CyclePort() {
    KEST_FAKE_SCRIPTED(CyclePort);
}
FT_STATUS FakeD2xxDevice::Close() {
    KEST_FAKE_SCRIPTED(Close);
}

#undef KEST_FAKE_SCRIPTED

FT_STATUS FakeD2xxDevice::Write(std::span<const std::uint8_t> bytes, std::uint32_t& bytesWritten) {
    bytesWritten = 0;
    if (const FT_STATUS s = script_->next(FtCall::Write); s != FT_OK) return s;
    // Comes after the script, so the script is asked even when the device is no longer usable.
    if (const FT_STATUS s = usableStatus(); s != FT_OK) return s;
    {
        // The lock ends before the handler runs, because the handler may call written(), which
        // takes the same non-recursive mutex.
        std::lock_guard lock(writtenMutex_);
        written_.insert(written_.end(), bytes.begin(), bytes.end());
    }
    bytesWritten = static_cast<std::uint32_t>(bytes.size());
    // Runs on the writing thread, so a reply injected by the handler is delivered before Write
    // returns.
    if (onWrite_) onWrite_(*this, bytes);
    return FT_OK;
}

}  // namespace ServerModel
