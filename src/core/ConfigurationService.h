#pragma once
// ConfigurationService: the experiment configuration of the application: the
// configuration file last read, published as an immutable snapshot, and the two
// configuration routes (a file through configureExperiment, or the engineering
// functions), which exclude each other for the life of the library.
//
// Threads: configureExperiment and readAndApply run on the API thread; file()
// and text() may be called from any thread at any time. A reader gets the file
// that was last read completely (successfully or not); a read in progress is
// never visible.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/OutcomeText.h"
#include "config/KestConfigFile.h"
#include "core/ConfigFileSnapshot.h"

namespace ServerModel {

class SensingService;
class StimulationService;

class ConfigurationService {
  public:
    enum class Text { Version, ExperimentId, SubjectId };

    // Reads files into `snapshot`, and applies them to stimulation and sensing.
    ConfigurationService(ConfigFileSnapshot& snapshot, StimulationService& stimulation,
                         SensingService& sensing)
        : snapshot_(snapshot), stimulation_(stimulation), sensing_(sensing) {}
    ConfigurationService(const ConfigurationService&) = delete;
    ConfigurationService& operator=(const ConfigurationService&) = delete;

    // configureExperiment: with a name, reads the file and applies its
    // stimulation and sense parts; without one (NULL), configures default
    // sensing. 0 or the first failing code; CONFIG_FILE_MUTUAL_EXCLUSION_ERROR
    // once the engineering route has been used (checked by the caller first,
    // see isTestConfigUsed, because it comes before the thread rule).
    int configureExperiment(const std::optional<std::string>& fileName);
    // The same; when the file could not be read, `text` says why and what to do.
    int configureExperiment(const std::optional<std::string>& fileName, KestLib::OutcomeText& text);
    // kest_reloadExperiment: refused with STIM_ACTIVE_WAVEFORMS_ABOVE_MAXIMUM_ERROR
    // (and `text` naming the busy slots) while a waveform slot stimulates;
    // otherwise empties the stimulation registries (channels, waveforms,
    // assignments and the ceilings the waveforms carry) and configures as
    // configureExperiment does, with its codes and texts.
    int reloadExperiment(const std::optional<std::string>& fileName, KestLib::OutcomeText& text);

    // readAndApplyKestConfigFile: reads `fileName` into a new configuration file
    // object and publishes it, also after a failed read. 0 or the read's code.
    int readAndApply(const std::string& fileName);

    // The configuration file last read, or nullptr.
    std::shared_ptr<const KestLib::KestConfigFile> file() const { return snapshot_.file(); }
    int lastReadCode() const { return snapshot_.lastReadCode(); }
    // A copy of the subject ID of the file last read ("" without one).
    std::string subjectId() const { return snapshot_.subjectId(); }
    // A copy of the subject ID of the file last read when that read succeeded;
    // none otherwise (the trust handshake compares it with the ENS's).
    std::optional<std::string> subjectIdOfLoadedFile() const {
        return snapshot_.subjectIdOfLoadedFile();
    }

    // A text of the file last read: CFILE_FILE_NOT_YET_LOADED_ERROR until a
    // file was read and applied without error, else 0 with `out` set.
    int text(Text which, std::string& out) const;

    bool isConfigFileLoaded() const { return configFileLoaded_.load(); }
    bool isTestConfigUsed() const { return testConfigUsed_.load(); }
    bool isSenseConfigured() const { return senseConfigured_.load(); }
    // The engineering route takes the configuration: 0, or
    // CONFIG_FILE_MUTUAL_EXCLUSION_ERROR once a configuration file was applied
    // (one being applied on another thread is waited for).
    int takeTestRoute();
    void markSenseConfigured() { senseConfigured_.store(true); }

  private:
    // configureExperiment with a name, under routeMutex_.
    int configureFileLocked(const std::string& fileName);
    int explainFailure(int result, const std::optional<std::string>& fileName,
                       KestLib::OutcomeText& text);

    ConfigFileSnapshot& snapshot_;
    StimulationService& stimulation_;
    SensingService& sensing_;
    // Held while a configuration file is read and applied, and while the
    // engineering route is taken, so only one route can win.
    std::mutex routeMutex_;
    std::atomic<bool> configFileLoaded_{false};
    std::atomic<bool> testConfigUsed_{false};
    std::atomic<bool> senseConfigured_{false};
};

}  // namespace ServerModel
