// Exported functions of kestlib_ext.h for the sample stream on other machines
// and device time on the host (docs/network-stream.md).

#include <string>

#include "api/Application.h"
#include "api/ExportLayer.h"
#include "core/NetworkService.h"
#include "kestlib_ext.h"

using namespace KestLib;
using Export::network;

// Lets C callers publish the sample stream, query the publisher and convert a device tic to host
// time. Each function runs under Export::guarded and asks the network service. Starting and
// stopping return the service's own result code and pass it the debug string, while the two
// queries copy values out through the caller's pointer.
int kest_publish_start(const char* endpoint) {
    return Export::guarded([&]() -> int {
        Export::logEntry("kest_publish_start");
        return network().startPublishing(Export::textIn(endpoint),
                                                    Export::debugString());
    });
}

int kest_publish_stop(void) {
    return Export::guarded([&]() -> int {
        Export::logEntry("kest_publish_stop");
        return network().stopPublishing(Export::debugString());
    });
}

int kest_publish_status(KestPublishStatus* status) {
    return Export::guarded([&]() -> int {
        Export::logEntry("kest_publish_status");
        KestPublishStatus* out = Export::require(status, "status");
        const auto s = network().status();
        *out = KestPublishStatus{};
        // The struct was cleared just before, so a field not assigned here reads as zero.
        out->publishing = s.publishing ? 1 : 0;
        out->curve = s.curve ? 1 : 0;
        out->batchesPublished = s.counters.batchesPublished;
        out->setsPublished = s.counters.setsPublished;
        out->eventsPublished = s.counters.eventsPublished;
        // Batches dropped in the fan-out and in the queue are counted apart and not summed.
        out->fanOutDroppedBatches = s.fanOut.droppedBatches;
        out->queueDroppedBatches = s.counters.queueDroppedBatches;
        out->subscribeRequests = s.counters.subscribeRequests;
        out->refusedClients = s.counters.refusedClients;
        return METHOD_SUCCESS;
    });
}

int kest_host_time_for_tic(unsigned int tic, long long* hostNs) {
    return Export::guarded([&]() -> int {
        Export::logEntry("kest_host_time_for_tic");
        long long* out = Export::require(hostNs, "hostNs");
        const auto host = network().hostTimeForTic(tic);
        // Without a mapping the caller's variable stays untouched, and the debug string tells why.
        if (!host) {
            Export::debugString().set("No sample batch has arrived yet to map device tics");
            return METHOD_ERROR_NOT_IN_STREAMING_MODE;
        }
        *out = *host;
        return METHOD_SUCCESS;
    });
}
