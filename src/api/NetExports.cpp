// Exported functions of kestlib_ext.h for the sample stream on other machines
// and device time on the host (docs/network-stream.md).

#include <string>

#include "api/ExportLayer.h"
#include "core/NetworkService.h"
#include "kestlib_ext.h"

using namespace KestLib;
using ServerModel::applicationNetwork;

namespace {
constexpr std::size_t MAX_MARKER_BYTES = 1000;
}

int kest_publish_start(const char* endpoint) {
    return Export::guarded([&]() -> int {
        Export::logEntry("kest_publish_start");
        return applicationNetwork().startPublishing(Export::textIn(endpoint),
                                                    Export::debugString());
    });
}

int kest_publish_stop(void) {
    return Export::guarded([&]() -> int {
        Export::logEntry("kest_publish_stop");
        return applicationNetwork().stopPublishing(Export::debugString());
    });
}

int kest_publish_status(KestPublishStatus* status) {
    return Export::guarded([&]() -> int {
        Export::logEntry("kest_publish_status");
        KestPublishStatus* out = Export::require(status, "status");
        const auto s = applicationNetwork().status();
        *out = KestPublishStatus{};
        out->publishing = s.publishing ? 1 : 0;
        out->curve = s.curve ? 1 : 0;
        out->batchesPublished = s.counters.batchesPublished;
        out->setsPublished = s.counters.setsPublished;
        out->eventsPublished = s.counters.eventsPublished;
        out->fanOutDroppedBatches = s.fanOut.droppedBatches;
        out->queueDroppedBatches = s.counters.queueDroppedBatches;
        out->subscribeRequests = s.counters.subscribeRequests;
        out->refusedClients = s.counters.refusedClients;
        return METHOD_SUCCESS;
    });
}

int kest_marker(const char* text) {
    return Export::guarded([&]() -> int {
        Export::logEntry("kest_marker");
        std::string marker(Export::require(text, "text"));
        if (marker.size() > MAX_MARKER_BYTES) {
            std::size_t cut = MAX_MARKER_BYTES;  // not inside a UTF-8 sequence
            while (cut > 0 && (static_cast<unsigned char>(marker[cut]) & 0xC0) == 0x80) --cut;
            marker.resize(cut);
        }
        applicationNetwork().postMarker(std::move(marker), 0);
        return METHOD_SUCCESS;
    });
}

int kest_host_time_for_tic(unsigned int tic, long long* hostNs) {
    return Export::guarded([&]() -> int {
        Export::logEntry("kest_host_time_for_tic");
        long long* out = Export::require(hostNs, "hostNs");
        const auto host = applicationNetwork().hostTimeForTic(tic);
        if (!host) {
            Export::debugString().set("No sample batch has arrived yet to map device tics");
            return METHOD_ERROR_NOT_IN_STREAMING_MODE;
        }
        *out = *host;
        return METHOD_SUCCESS;
    });
}
