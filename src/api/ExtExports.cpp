// Exported functions of kestlib_ext.h: what KestLib offers beside kestlib.h.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "api/Application.h"
#include "api/ExportLayer.h"
#include "core/ConfigurationService.h"
#include "core/ResultNames.h"
#include "core/SensingService.h"
#include "kestlib_ext.h"

using namespace KestLib;

namespace {
// Offers C callers four services: naming a result code, reloading the experiment configuration,
// posting a marker and reading the stream's gap counts. Each body is a lambda run by an Export
// guard, which hands an exception to a failure handler that yields the result code. Naming a code
// uses the guard that does without the application, while the other three reach their service
// through the application.
constexpr const char* UNKNOWN_RESULT_CODE_NAME = "UNKNOWN_RESULT_CODE";
constexpr std::size_t MAX_MARKER_BYTES = 1000;
}  // namespace

int kest_result_name(int resultCode, const char** name) {
    // Static because the caller keeps a pointer into it after the call has returned.
    static Export::TextOut text;
    // Needs nothing of the application: any code can be named, also the one that
    // says the application could not start.
    return Export::guardedWithoutApplication(
        [&]() -> int {
            Export::logEntry("kest_result_name");
            const std::string_view found = ServerModel::resultCodeName(resultCode);
            *Export::require(name, "name") =
                text.store(found.empty() ? std::string_view(UNKNOWN_RESULT_CODE_NAME) : found);
            // An unknown code still gives the caller printable text; only this return value tells
            // it from a known one.
            return found.empty() ? INI_FILE_PARAMETER_NOT_FOUND_ERROR : METHOD_SUCCESS;
        },
        Export::defaultFailure);
}

int kest_reloadExperiment(const char* configFileName) {
    return Export::guarded(
        [&]() -> int {
            Export::logEntry("kest_reloadExperiment");
            auto& configuration = Export::configuration();
            // Checked before the thread, so with a test configuration in use a second thread gets
            // the exclusion error too.
            if (configuration.isTestConfigUsed()) return CONFIG_FILE_MUTUAL_EXCLUSION_ERROR;
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            // A null name goes on as nullopt, distinct from an empty string.
            return configuration.reloadExperiment(
                configFileName ? std::optional<std::string>(configFileName) : std::nullopt,
                Export::debugString());
        },
        [](const std::exception_ptr& failure) {
            Export::debugString().set("Export.kest_reloadExperiment() Exception, e = " +
                                      failureMessage(failure) + failureTrace(failure));
            KestLogger::exportError(Export::debugString().get());
            return METHOD_EXECUTION_EXCEPTION;
        });
}

int kest_marker(const char* text, long long code) {
    return Export::guarded([&]() -> int {
        Export::logEntry("kest_marker");
        std::string marker = Export::textIn(text);
        if (marker.size() > MAX_MARKER_BYTES) {
            // marker[1000] exists because the size is above 1000. If a three-byte character starts
            // at 999, bytes 1000 and 1001 are continuation bytes, so cut steps back to 999 and the
            // whole character is dropped.
            std::size_t cut = MAX_MARKER_BYTES;  // not inside a UTF-8 sequence
            while (cut > 0 && (static_cast<unsigned char>(marker[cut]) & 0xC0) == 0x80) --cut;
            marker.resize(cut);
        }
        Export::sensing().postMarker(std::move(marker), code);
        return METHOD_SUCCESS;
    });
}

int kest_getStreamGapCounts(unsigned int* gaps, unsigned int* missedSampleSets) {
    return Export::guarded(
        [&]() -> int {
            Export::logEntry("kest_getStreamGapCounts");
            // Both pointers are checked before either count is written.
            unsigned& g = *Export::require(gaps, "gaps");
            unsigned& m = *Export::require(missedSampleSets, "missedSampleSets");
            // Saturates instead of wrapping: a count of 4294967296 is reported as 4294967295, not
            // as 0.
            auto clamp32 = [](std::uint64_t v) {
                return static_cast<unsigned>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
            };
            g = clamp32(Export::sensing().streamGaps());
            m = clamp32(Export::sensing().gapSampleSets());
            return METHOD_SUCCESS;
        },
        Export::defaultFailure);
}
