#pragma once
// What the fake USB backend answers: a script of statuses per D2XX call, and a
// record of the calls made. Thread-safe; the fake's device and driver share one.

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "transport/usb/D2xxDriver.h"

namespace ServerModel {

enum class FtCall : std::size_t {
    CreateDeviceInfoList,
    GetDeviceInfoDetail,
    GetLibraryVersion,
    OpenEx,
    Reload,
    SetDataCharacteristics,
    SetFlowControl,
    SetBaudRate,
    SetUSBParameters,
    SetTimeouts,
    SetLatencyTimer,
    Purge,
    SetEventNotification,
    GetQueueStatus,
    Read,
    Write,
    ResetPort,
    CyclePort,
    Close,
    Count_
};

class FtCallScript {
  public:
    // The next calls of `call` answer `statuses` in order, later ones `thereafter`.
    void script(FtCall call, std::vector<FT_STATUS> statuses, FT_STATUS thereafter = FT_OK);
    void failTimes(FtCall call, int times, FT_STATUS status) {
        script(call, std::vector<FT_STATUS>(static_cast<std::size_t>(times), status));
    }
    void failAlways(FtCall call, FT_STATUS status) { script(call, {}, status); }

    // Records a call and returns the status it is to answer (FT_OK: behave normally).
    FT_STATUS next(FtCall call);
    int count(FtCall call) const;

    // Runs after every recorded call, on the caller's thread; set it before the
    // calls start.
    void setObserver(std::function<void(FtCall)> observer);

  private:
    struct Entry {
        std::deque<FT_STATUS> pending;
        FT_STATUS thereafter = FT_OK;
        int count = 0;
    };
    mutable std::mutex mutex_;
    std::array<Entry, static_cast<std::size_t>(FtCall::Count_)> entries_{};
    std::function<void(FtCall)> observer_;
};

}  // namespace ServerModel
