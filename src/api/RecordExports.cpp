// Exported functions of kestlib_ext.h: EDF+ recordings and the sense channels' scale.

#include <string>

#include "api/Application.h"
#include "api/ExportLayer.h"
#include "base/Text.h"
#include "core/RecordingService.h"
#include "kestlib_ext.h"

using namespace KestLib;

namespace {
using Export::recordings;

// The failure handling of these exports: the debug string names the function.
auto failureOf(const char* name) {
    // The handler runs after failureOf has returned, so it copies the pointer. The characters
    // themselves are not copied: pass a string literal or other text that outlives the handler.
    return [name](const std::exception_ptr& failure) {
        Export::debugString().set(std::string("Export.") + name +
                                  "() Exception, e = " + failureMessage(failure));
        KestLogger::exportError(Export::debugString().get());
        return METHOD_EXECUTION_EXCEPTION;
    };
}
}  // namespace

int kest_record_start(const char* path, int flags, int annotationsPerSecond) {
    return Export::guarded(
        [&]() -> int {
            Export::logEntry("kest_record_start");
            // Starting and stopping are refused to a second thread; the status and scale queries
            // make no such check.
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            return recordings().start(Export::textIn(path), flags, annotationsPerSecond,
                                      Export::debugString());
        },
        failureOf("kest_record_start"));
}

int kest_record_stop(void) {
    return Export::guarded(
        [&]() -> int {
            Export::logEntry("kest_record_stop");
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            return recordings().stop(Export::debugString());
        },
        failureOf("kest_record_stop"));
}

int kest_record_status(KestRecordStatus* status, const char** currentFile, const char** lastError) {
    // One holder per text, since a single call hands out both pointers and they must be valid
    // together.
    static Export::TextOut fileText;
    static Export::TextOut errorText;
    return Export::guarded(
        [&]() -> int {
            Export::logEntry("kest_record_status");
            // All three pointers are checked first, so a rejected one leaves the caller's struct
            // and texts unchanged.
            KestRecordStatus* out = Export::require(status, "status");
            const char** file = Export::require(currentFile, "currentFile");
            const char** error = Export::require(lastError, "lastError");
            ServerModel::RecordingStats s;
            // The code is kept until the end: the statistics are copied out whatever it says.
            const int rc = recordings().status(s, Export::debugString());
            // The enumerator's number reaches the caller, so renumbering the states changes the
            // exported interface.
            out->state = static_cast<int>(s.state);
            out->files = s.files;
            out->setsWritten = static_cast<long long>(s.setsWritten);
            out->setsFilled = static_cast<long long>(s.setsFilled);
            out->annotationsWritten = static_cast<long long>(s.annotationsWritten);
            out->annotationsDropped = static_cast<long long>(s.annotationsDropped);
            *file = fileText.store(toAsciiSnapshot(s.currentFile));
            *error = errorText.store(toAsciiSnapshot(s.lastError));
            return rc;
        },
        failureOf("kest_record_status"));
}

int kest_senseChannelScale(int channel, double* unitPerStep, const char** unit) {
    static Export::TextOut unitText;
    return Export::guarded(
        [&]() -> int {
            Export::logEntry("kest_senseChannelScale");
            double* step = Export::require(unitPerStep, "unitPerStep");
            const char** name = Export::require(unit, "unit");
            // 0 and 255 are accepted. 256 throws before any output is written, and failureOf turns
            // that into METHOD_EXECUTION_EXCEPTION with the message in the debug string.
            if (channel < 0 || channel > 255)
                throw KestError("channel " + std::to_string(channel) + " is not 0 to 255");
            const ChannelScale s = recordings().channelScale(channel);
            *step = s.unitPerStep;
            *name = unitText.store(s.unit);
            // Step and unit are filled in either case. The not-found code tells the caller that
            // they are not a physical scale.
            return s.physical ? METHOD_SUCCESS : INI_FILE_PARAMETER_NOT_FOUND_ERROR;
        },
        failureOf("kest_senseChannelScale"));
}
