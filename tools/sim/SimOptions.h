#pragma once
// The emulator's command line:
//   kest-ens-sim [options] [autoConnect writingInterval simCommands slots port]
// The five positional arguments are those the library passes ("false 50 true 4
// 49998" with its defaults); every option is listed by --help (helpText()).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeviceConfig.h"

namespace kestsim {

struct SimOptions {
    DeviceConfig device;

    // Link.
    bool autoConnect = false;  // true: retry connecting without a time limit
    std::string host = "127.0.0.1";
    std::uint16_t port = 49998;
    int connectTimeoutMs = 30000;  // how long to keep retrying a connect
    int reconnectDelayMs = 5;      // pause before reconnecting after a loss
    bool reconnect = true;         // reconnect by itself after a loss
    std::string usbSerial;         // serve the virtual USB bridge instead of TCP
    std::string controlPath;       // control socket (or $KEST_SIM_CONTROL)
    // The positional arguments as given, joined by blanks ("false 50 true 4 49998").
    std::string arguments;

    // Receiving.
    std::size_t maxTransaction = 1024;
    int partialTimeoutMs = 1000;

    // Faults from the start: (kind, argument) as FaultInjector::add takes them.
    std::vector<std::pair<std::string, std::string>> faults;

    bool verbose = false;
    bool quiet = false;
    bool help = false;
    bool version = false;         // --version: print the version and exit
    std::string writeSamplesDir;  // write the sample recordings there and exit
};

struct ParseResult {
    std::optional<SimOptions> options;
    std::string error;  // why parsing failed
};

// Parses the arguments (without the program name). Reads $KEST_SIM_CONTROL for
// the control socket when --control is not given.
ParseResult parseOptions(const std::vector<std::string>& args);

std::string helpText();

}  // namespace kestsim
