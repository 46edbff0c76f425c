/*
 * Loads an experiment configuration from a file, or default sensing when no file name is given,
 * and answers text queries about the loaded file. A file is read into a new reader, published in
 * the snapshot, then applied to stimulation and after that to sensing. Two flags, checked and set
 * under routeMutex_ on the file and test routes, keep those routes apart: once one is taken, the
 * other is refused. Reloading first empties the stimulation data, and failed reads are turned into
 * readable text.
 */
#include "core/ConfigurationService.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/InstalledFiles.h"
#include "base/KestLogger.h"
#include "base/Text.h"
#include "core/SensingService.h"
#include "core/StimulationService.h"
#include "kestlib_codes.h"
#include "stim/StimConfigManager.h"

namespace ServerModel {
namespace {
KestLib::Logger& appLog() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("ServerModel.ServerApplication");
    return l;
}
KestLib::Logger& exportLog() {
    return KestLib::KestLogger::getExportLogger();
}
}  // namespace

int ConfigurationService::configureExperiment(const std::optional<std::string>& fileName) {
    if (!fileName) {
        sensing_.configureDefaultSensing(false);  // its refusal is not passed on
        senseConfigured_.store(true);
        return METHOD_SUCCESS;
    }
    exportLog().info("Export.configureExperiment() called, attempting to open file name = {}",
                     *fileName);
    // The routes exclude each other also when an engineering call on another
    // thread comes while the file is read and applied: it waits for the outcome.
    std::lock_guard route(routeMutex_);
    return configureFileLocked(*fileName);
}

// The caller must hold routeMutex_. Reading, stimulation and sensing run in this order, each only
// if the step before gave 0. The flags are set only after all three succeed, so a file that reads
// well but is refused by stimulation does not close the test route.
int ConfigurationService::configureFileLocked(const std::string& fileName) {
    if (testConfigUsed_.load()) return CONFIG_FILE_MUTUAL_EXCLUSION_ERROR;
    int result = readAndApply(fileName);
    if (result == 0) {
        // The local shared pointer keeps this reader alive during the call, even if another one is
        // published meanwhile.
        const auto file = snapshot_.file();
        result = stimulation_.applyStimDataFromConfigFile(file.get(), snapshot_.lastReadCode());
    }
    if (result == 0) result = sensing_.applySenseDataFromConfigFile(true);
    if (result == 0) {
        configFileLoaded_.store(true);
        senseConfigured_.store(true);
    }
    return result;
}

int ConfigurationService::takeTestRoute() {
    // The check and the store need the same lock as a file load: a load running on another thread
    // finishes first, and its success is then seen here.
    std::lock_guard route(routeMutex_);
    if (configFileLoaded_.load()) return CONFIG_FILE_MUTUAL_EXCLUSION_ERROR;
    testConfigUsed_.store(true);
    return METHOD_SUCCESS;
}

int ConfigurationService::configureExperiment(const std::optional<std::string>& fileName,
                                              KestLib::OutcomeText& text) {
    return explainFailure(configureExperiment(fileName), fileName, text);
}

int ConfigurationService::reloadExperiment(const std::optional<std::string>& fileName,
                                           KestLib::OutcomeText& text) {
    exportLog().info("Export.kest_reloadExperiment() called, file name = {}",
                     fileName.value_or("NULL (default sensing)"));
    // A unique_lock, because the default sensing branch below releases it before the end of the
    // function.
    std::unique_lock route(routeMutex_);
    if (testConfigUsed_.load()) return CONFIG_FILE_MUTUAL_EXCLUSION_ERROR;
    // Checked and emptied under the manager's lock: no stimulation can start
    // in between on another thread.
    const std::vector<int> busy = stimulation_.configManager().clearAllStimDataUnlessStimulating();
    // A non-empty list names the slots still stimulating; the reload then stops here with the
    // current configuration kept. Slots 2 and 5 appear in the message as "2, 5".
    if (!busy.empty()) {
        const std::string why = fmt::format(
            "kest_reloadExperiment() refused: waveform slot {} is stimulating; stop it "
            "(stopAllStim or performEmergencyStop) before the configuration is loaded again!!",
            fmt::join(busy, ", "));
        text.set(why);
        exportLog().error("{}", why);
        return STIM_ACTIVE_WAVEFORMS_ABOVE_MAXIMUM_ERROR;
    }
    exportLog().info(
        "kest_reloadExperiment(): the stimulation channels, waveforms and "
        "assignments were emptied");
    if (!fileName) {
        route.unlock();
        return configureExperiment(std::nullopt, text);
    }
    // The mutex is still held, so this goes straight to configureFileLocked; configureExperiment
    // would lock it a second time.
    return explainFailure(configureFileLocked(*fileName), fileName, text);
}

int ConfigurationService::explainFailure(int result, const std::optional<std::string>& fileName,
                                         KestLib::OutcomeText& text) {
    // Text is written only for failures of the read itself. If the read gave 0 and stimulation or
    // sensing then refused the data, lastReadCode() is 0 and differs from the result, so the code
    // is returned without blaming the file format.
    if (result == METHOD_SUCCESS || !fileName || lastReadCode() != result) return result;
    const auto f = file();
    // A non-empty openFailure means the contents were never loaded; otherwise the file was loaded
    // but its contents could not be read as a configuration.
    if (f && !f->openFailure().empty()) {
        text.set(fmt::format(
            "Export.configureExperiment() failed, the configuration file {} cannot be read: {} "
            "(0x{}); name a readable regular file!!",
            *fileName, f->openFailure(), KestLib::hexX(static_cast<std::uint32_t>(result))));
    } else {
        text.set(fmt::format(
            "Export.configureExperiment() failed, {} is not an experiment configuration file "
            "that can be read (0x{}); the format is described in {}!!",
            *fileName, KestLib::hexX(static_cast<std::uint32_t>(result)),
            KestLib::documentPath("config-file.md")));
    }
    return result;
}

int ConfigurationService::readAndApply(const std::string& fileName) {
    appLog().debug("readAndApplyKestConfigFile():  opening attempt on file = {}", fileName);
    // Each read gets its own reader, so threads still holding the previously published file keep
    // an unchanged object.
    auto file = std::make_shared<KestLib::KestConfigFile>(fileName);
    int code = 0;
    try {
        code = file->readFile();
    } catch (...) {
        // What was read stays visible, as after any failed read.
        file->closeFile();
        // readFile throws, for example, when two contacts share a number. Publishing a failure
        // code with the partly read file stops subjectIdOfLoadedFile from offering its subject ID.
        snapshot_.publish(std::move(file), METHOD_EXECUTION_EXCEPTION);
        throw;
    }
    appLog().debug("readAndApplyKestConfigFile():  this.theKestConfigFile.readFile() returns {}",
                   code);
    // Closing must come before publishing, since the snapshot hands the reader out as const. It
    // releases the raw contents, while the parsed records stay available through the getters.
    file->closeFile();  // also after a failed read
    snapshot_.publish(std::move(file), code);
    return code;
}

// Copies one text of the published file into out. On the not-yet-loaded error, out is left as it
// was. The local pointer keeps the strings valid while they are copied.
int ConfigurationService::text(Text which, std::string& out) const {
    const auto f = file();
    if (!configFileLoaded_.load() || !f) return CFILE_FILE_NOT_YET_LOADED_ERROR;
    switch (which) {
        case Text::Version:
            out = f->getKestConfigurationFileVersion();
            exportLog().info("Export.getConfigFileVersion():  theConfigFileVersion = {}", out);
            break;
        case Text::ExperimentId:
            out = f->getConfigurationName();
            break;
        case Text::SubjectId:
            out = f->getSubjectId();
            break;
    }
    return METHOD_SUCCESS;
}

}  // namespace ServerModel
