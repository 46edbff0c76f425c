// Experiment configuration files: any input reads to a result code (or the
// repeated-contact failure) without reading out of bounds, looping or crashing,
// and the text dumps work on whatever was read.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/Failure.h"
#include "config/KestConfigFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    KestLib::KestConfigFile file("fuzz.kcfg", std::span(data, size));
    try {
        (void)file.readFile();
    } catch (const KestLib::KestError&) {
        // Two contacts with one contact number: the documented unexpected failure.
    }
    (void)file.getAllContactDefinitions();
    (void)file.getAllSenseChannelDefinitions(1, 2);
    (void)file.getAllStimChannelDefinitions();
    file.closeFile();
    file.closeFile();
    return 0;
}
