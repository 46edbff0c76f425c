/*
 * Turns the command line into one SimOptions value, and prints the help text from the same option
 * table. parseOptions() walks the arguments from left to right: an argument starting with "--" is
 * looked up in optionTable() and its apply function checks and stores the value, while the others
 * go to applyPositional() by their position. Each step reports failure as a non-empty string, and
 * the first one ends parsing with that text and no options. Some settings can be reached both by
 * position and by option, and then the later one on the command line wins.
 */
#include "SimOptions.h"

#include <cstdlib>
#include <functional>
#include <map>

#include "FaultInjector.h"

namespace kestsim {

namespace {

// One row of the table behind both parsing and help. apply stores the value and returns an empty
// string, or returns the reason for refusing it, which parseOptions() prefixes with the option's
// name. For a flag, apply is called with an empty value.
struct OptionInfo {
    const char* name;
    const char* arg;  // nullptr: a flag
    const char* help;
    std::function<std::string(SimOptions&, const std::string&)> apply;
};

// The match is exact, so "TRUE" or "yes" gives nullopt, which lets the caller tell a wrong word
// from a plain false.
std::optional<bool> parseBool(const std::string& v) {
    if (v == "true" || v == "True" || v == "1") return true;
    if (v == "false" || v == "False" || v == "0") return false;
    return std::nullopt;
}

// Returns an error text, or an empty string on success. out is written only on success, so a
// caller that starts with 0 still has 0 after a failure.
std::string number(const std::string& v, std::uint64_t max, std::uint64_t& out) {
    const auto n = parseNumber(v, max);
    if (!n) return "bad number '" + v + "'";
    out = *n;
    return {};
}

// Builds the apply function for a plain integer field of the device configuration, chosen by a
// member pointer. The limit is checked before the cast to the field's type, so max has to fit that
// type or the cast would change the value.
template <class T>
std::function<std::string(SimOptions&, const std::string&)> intOption(T DeviceConfig::*field,
                                                                      std::uint64_t max) {
    return [field, max](SimOptions& o, const std::string& v) {
        std::uint64_t n = 0;
        if (auto e = number(v, max, n); !e.empty()) return e;
        o.device.*field = static_cast<T>(n);
        return std::string();
    };
}

// Builds the apply function for a pair of version fields. The text is split at its first dot and
// the halves are read as separate whole numbers, not as a decimal fraction: "2.160" stores 2 and
// 160, so it is a higher minor version than "2.16".
std::function<std::string(SimOptions&, const std::string&)> versionOption(
    std::uint16_t DeviceConfig::*major, std::uint16_t DeviceConfig::*minor) {
    return [major, minor](SimOptions& o, const std::string& v) {
        const auto dot = v.find('.');
        if (dot == std::string::npos) return "bad version '" + v + "' (MAJOR.MINOR)";
        // Both halves are parsed before either is stored, so a bad minor number doesn't leave a
        // new major number behind.
        const auto a = parseNumber(v.substr(0, dot), 0xFFFF);
        const auto b = parseNumber(v.substr(dot + 1), 0xFFFF);
        if (!a || !b) return "bad version '" + v + "' (MAJOR.MINOR)";
        o.device.*major = static_cast<std::uint16_t>(*a);
        o.device.*minor = static_cast<std::uint16_t>(*b);
        return std::string();
    };
}

// Builds the apply function for a fault rule. Rules add up in command-line order instead of
// replacing each other, so the same option may be given several times. Only the pointer kind is
// captured, so it has to outlive the table; the string literals passed below do.
std::function<std::string(SimOptions&, const std::string&)> faultOption(const char* kind) {
    return [kind](SimOptions& o, const std::string& v) {
        // A throwaway injector parses the rule just to find errors now, while they can still be
        // reported as a command-line error. The text itself is what gets stored, for a real
        // injector to parse again.
        FaultInjector probe;
        if (auto e = probe.add(kind, v); !e.empty()) return e;
        o.faults.emplace_back(kind, v);
        return std::string();
    };
}

// The table is built on the first call and lives until the program ends, so pointers into it stay
// valid. Its order is the order of the help text, and a new row is enough to make an option both
// parsed and listed.
const std::vector<OptionInfo>& optionTable() {
    static const std::vector<OptionInfo> all = {
        {"help", nullptr, "show this text and exit",
         [](SimOptions& o, const std::string&) {
             o.help = true;
             return std::string();
         }},
        {"version", nullptr,
         "print the emulator's version and the firmware version it reports, and exit",
         [](SimOptions& o, const std::string&) {
             o.version = true;
             return std::string();
         }},
        {"host", "ADDR", "address of the host's server (default 127.0.0.1)",
         [](SimOptions& o, const std::string& v) {
             o.host = v;
             return std::string();
         }},
        {"port", "N", "TCP port of the host's server (default 49998; also argument 5)",
         [](SimOptions& o, const std::string& v) {
             std::uint64_t n = 0;
             // The limit is the largest 16-bit value, so the cast below loses nothing.
             if (auto e = number(v, 65535, n); !e.empty()) return e;
             o.port = static_cast<std::uint16_t>(n);
             return std::string();
         }},
        {"connect-timeout", "MS", "keep retrying a connect this long (default 30000)",
         [](SimOptions& o, const std::string& v) {
             std::uint64_t n = 0;
             // The limit is 24 hours in milliseconds, which still fits an int.
             if (auto e = number(v, 86400000, n); !e.empty()) return e;
             o.connectTimeoutMs = static_cast<int>(n);
             return std::string();
         }},
        {"reconnect-delay", "MS", "pause before reconnecting after a loss (default 5)",
         [](SimOptions& o, const std::string& v) {
             std::uint64_t n = 0;
             if (auto e = number(v, 3600000, n); !e.empty()) return e;
             o.reconnectDelayMs = static_cast<int>(n);
             return std::string();
         }},
        {"ignore-repeated-seq", nullptr,
         "answer a transaction that repeats one this connection ran (same sequence number and "
         "messages) without running it again",
         [](SimOptions& o, const std::string&) {
             o.device.ignoreRepeatedTransactions = true;
             return std::string();
         }},
        {"no-reconnect", nullptr,
         "after a loss, stay disconnected until the control socket says reconnect",
         [](SimOptions& o, const std::string&) {
             o.reconnect = false;
             return std::string();
         }},
        {"usb", "SERIAL",
         "serve the virtual USB bridge <dir>/SERIAL.sock instead of connecting by TCP",
         [](SimOptions& o, const std::string& v) {
             // The serial becomes a file name inside the USB folder. Refusing a slash and a
             // leading dot keeps the socket in that folder: "../x" and ".hidden" are both turned
             // down, while "SIM.1" passes.
             if (v.empty() || v.find('/') != std::string::npos || v[0] == '.') {
                 return "bad USB serial '" + v + "'";
             }
             o.usbSerial = v;
             return std::string();
         }},
        {"control", "PATH", "UNIX socket of the control interface (default $KEST_SIM_CONTROL)",
         [](SimOptions& o, const std::string& v) {
             o.controlPath = v;
             return std::string();
         }},
        {"fw-version", "MAJOR.MINOR", "firmware version (default 2.160)",
         versionOption(&DeviceConfig::fwMajor, &DeviceConfig::fwMinor)},
        {"status-version", "MAJOR.MINOR", "status version (default 1.0)",
         versionOption(&DeviceConfig::statusMajor, &DeviceConfig::statusMinor)},
        {"dw-version", "MAJOR.MINOR", "DW version (default 1.2)",
         versionOption(&DeviceConfig::dwMajor, &DeviceConfig::dwMinor)},
        {"trim-version", "MAJOR.MINOR", "trim table version reported (default 1.3)",
         versionOption(&DeviceConfig::trimMajor, &DeviceConfig::trimMinor)},
        {"os-version", "N", "OS version, 32 bits (default 0x00050103)",
         intOption(&DeviceConfig::osVersion, UINT32_MAX)},
        {"fpga-version", "N", "FPGA version, 32 bits (default 0x00050005)",
         intOption(&DeviceConfig::fpgaVersion, UINT32_MAX)},
        {"seed", "N", "seed of the synthetic samples and of the faults (default 1)",
         intOption(&DeviceConfig::seed, UINT64_MAX)},
        {"keepalive-ms", "MS",
         "stimulation stops when keep-alive pings pause this long; 0 = never (default 2000)",
         intOption(&DeviceConfig::keepAliveTimeoutMs, 3600000)},
        {"start-tic", "N",
         "device tic (ms) after power-on, e.g. near 2^32 to test the wrap (default 0)",
         intOption(&DeviceConfig::startTic, UINT32_MAX)},
        {"write-interval", "MS",
         "stream data written at most this often; 0 = at once (also argument 2)",
         intOption(&DeviceConfig::writeIntervalMs, 10000)},
        {"slots", "N", "number of waveform slots, 1 to 4 (also argument 4)",
         [](SimOptions& o, const std::string& v) {
             std::uint64_t n = 0;
             // A failed parse leaves n at 0, so unreadable text, 0 and 5 all end in the same
             // message, and 1 to 4 pass.
             if (auto e = number(v, 4, n); !e.empty() || n == 0)
                 return "bad slot count '" + v + "'";
             o.device.waveformSlots = static_cast<int>(n);
             return std::string();
         }},
        {"slices", "N", "number of register slices, 1 to 16 (default 4)",
         [](SimOptions& o, const std::string& v) {
             std::uint64_t n = 0;
             if (auto e = number(v, 16, n); !e.empty() || n == 0)
                 return "bad slice count '" + v + "'";
             o.device.senseSlices = static_cast<int>(n);
             return std::string();
         }},
        {"battery-mv", "N", "battery voltage MEASURE reports (default 3900)",
         intOption(&DeviceConfig::batteryMv, 65535)},
        {"fault-word", "N", "add a word to the fault list; sets the fault bit (repeatable)",
         [](SimOptions& o, const std::string& v) {
             std::uint64_t n = 0;
             if (auto e = number(v, UINT32_MAX, n); !e.empty()) return e;
             // The 33rd word is refused. Unlike most options, which overwrite their field, this
             // one appends, so the count has to be checked on each use.
             if (o.device.faultWords.size() >= 32) return std::string("at most 32 fault words");
             o.device.faultWords.push_back(static_cast<std::uint32_t>(n));
             return std::string();
         }},
        {"ens-cert-key", "PEM",
         "private key that signs the ENS certificate message (default: a fresh key)",
         [](SimOptions& o, const std::string& v) {
             o.device.ensCertKeyPath = v;
             return std::string();
         }},
        {"trust-root", "PEM", "root certificate(s) an API certificate must chain to",
         [](SimOptions& o, const std::string& v) {
             o.device.trustRootPath = v;
             return std::string();
         }},
        {"signing-cert", "PEM",
         "signing certificate: intermediate of the API certificate, signer of usage messages",
         [](SimOptions& o, const std::string& v) {
             o.device.signingCertPath = v;
             return std::string();
         }},
        {"subject-id", "TEXT", "subject ID held in flash at start (default: erased)",
         [](SimOptions& o, const std::string& v) {
             o.device.subjectId = v;
             return std::string();
         }},
        {"ssid", "TEXT", "SSID held in flash (default KEST-ENS-SIM)",
         [](SimOptions& o, const std::string& v) {
             if (v.size() > 31) return std::string("SSID longer than 31 characters");
             o.device.ssid = v;
             return std::string();
         }},
        {"ens-usage", "N", "usage level in the ENS certificate message, 0 to 2 (default 1)",
         intOption(&DeviceConfig::ensUsageLevel, 255)},
        {"fail-api-cert", nullptr, "refuse every API certificate (COM_ERR_API_CERT_FAIL)",
         [](SimOptions& o, const std::string&) {
             o.device.failUntrustedApiCert = true;
             return std::string();
         }},
        {"fail-challenge", nullptr, "refuse every challenge answer (COM_ERR_AUTH_CHALLENGE)",
         [](SimOptions& o, const std::string&) {
             o.device.failWrongChallenge = true;
             return std::string();
         }},
        {"fail-ens-signature", nullptr, "send a corrupted ENS certificate signature",
         [](SimOptions& o, const std::string&) {
             o.device.failBadEnsSignature = true;
             return std::string();
         }},
        {"undecryptable-challenge", nullptr,
         "answer AUTH_GET_CHALLENGE with bytes no key can decrypt",
         [](SimOptions& o, const std::string&) {
             o.device.failUndecryptableChallenge = true;
             return std::string();
         }},
        {"max-transaction", "N", "longest transaction accepted, bytes (default 1024)",
         [](SimOptions& o, const std::string& v) {
             std::uint64_t n = 0;
             // Accepts 16 to 4207 bytes. The upper bound is enforced while parsing and the lower
             // one by n < 16, which also catches a failed parse.
             if (auto e = number(v, 4199 + 8, n); !e.empty() || n < 16)
                 return "bad length '" + v + "'";
             o.maxTransaction = static_cast<std::size_t>(n);
             return std::string();
         }},
        {"partial-timeout", "MS",
         "an incomplete transaction is dropped after this long (default 1000)",
         [](SimOptions& o, const std::string& v) {
             std::uint64_t n = 0;
             // Zero is refused here, although the connect and reconnect times above accept it.
             if (auto e = number(v, 3600000, n); !e.empty() || n == 0)
                 return "bad time '" + v + "'";
             o.partialTimeoutMs = static_cast<int>(n);
             return std::string();
         }},
        {"drop", "M/S[:COUNT]", "do not send the response to M/S", faultOption("drop")},
        {"delay", "M/S:MS[:COUNT]", "send the response to M/S late", faultOption("delay")},
        {"error", "M/S:CODE[:COUNT]", "answer M/S with device error CODE", faultOption("error")},
        {"tx-error", "M/S[:CODE[:COUNT]]",
         "answer a transaction holding M/S with a transaction error", faultOption("tx-error")},
        {"close-after", "M/S[:COUNT]", "close the connection after answering M/S",
         faultOption("close-after")},
        {"reset-after", "M/S[:COUNT]", "reset the connection after answering M/S",
         faultOption("reset-after")},
        {"garbage", "N[:COUNT]", "N garbage bytes before each transaction", faultOption("garbage")},
        {"split", "N", "write every transaction in pieces of N bytes", faultOption("split")},
        {"split-at", "A,B,..", "cut every transaction at these offsets", faultOption("split-at")},
        {"skip-samples", "N[:AFTER]", "let the stream counter jump N sample sets once",
         faultOption("skip-samples")},
        {"repeat-samples", "AFTER", "send one stream message twice", faultOption("repeat-samples")},
        {"verbose", nullptr, "log every transaction received and sent as hex",
         [](SimOptions& o, const std::string&) {
             o.verbose = true;
             return std::string();
         }},
        {"quiet", nullptr, "log warnings and errors only",
         [](SimOptions& o, const std::string&) {
             o.quiet = true;
             return std::string();
         }},
        {"write-samples", "DIR", "write the sample recordings (CSV, NS2) into DIR and exit",
         [](SimOptions& o, const std::string& v) {
             o.writeSamplesDir = v;
             return std::string();
         }},
    };
    return all;
}

// Stores the positional argument with the given index and returns an error text or an empty
// string. The index counts from 0 while the messages count from 1, so "argument 3" is case 2. The
// limits for the interval, slots and port repeat those of --write-interval, --slots and --port and
// have to be changed together with them.
std::string applyPositional(SimOptions& o, std::size_t index, const std::string& v) {
    switch (index) {
        case 0: {
            const auto b = parseBool(v);
            if (!b) return "autoConnect must be true or false, not '" + v + "'";
            o.autoConnect = *b;
            return {};
        }
        case 1: {
            std::uint64_t n = 0;
            if (auto e = number(v, 10000, n); !e.empty()) return "writingInterval: " + e;
            o.device.writeIntervalMs = static_cast<int>(n);
            return {};
        }
        case 2: {
            const auto b = parseBool(v);
            if (!b) return "argument 3 must be true or false, not '" + v + "'";
            o.device.simulationCommands = *b;
            return {};
        }
        case 3: {
            std::uint64_t n = 0;
            if (auto e = number(v, 4, n); !e.empty() || n == 0) return "argument 4 must be 1 to 4";
            o.device.waveformSlots = static_cast<int>(n);
            return {};
        }
        case 4: {
            std::uint64_t n = 0;
            if (auto e = number(v, 65535, n); !e.empty()) return "port: " + e;
            o.port = static_cast<std::uint16_t>(n);
            return {};
        }
        // Five positional arguments are understood, so index 5 and above end here.
        default:
            return "too many arguments ('" + v + "')";
    }
}

}  // namespace

// Returns either the options with an empty error or no options with a reason. Flags such as --help
// only set a field and parsing goes on, so a bad argument after --help still makes the whole call
// fail.
ParseResult parseOptions(const std::vector<std::string>& args) {
    SimOptions o;
    // Read before the arguments so that --control can overwrite it. A variable that is set but
    // empty counts as not set.
    if (const char* c = std::getenv("KEST_SIM_CONTROL"); c && *c) o.controlPath = c;
    // Counts positional arguments separately from i, so options may stand before, between or after
    // them without shifting their meaning.
    std::size_t positional = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only an argument that starts with two dashes and has more text behind them is an option.
        // A bare "--" or a word with a single dash is handled as the next positional argument.
        if (a.rfind("--", 0) != 0 || a.size() == 2) {
            if (auto e = applyPositional(o, positional++, a); !e.empty()) return {std::nullopt, e};
            // Reached only for accepted arguments, and options are left out: "false --quiet 50" is
            // kept as "false 50".
            o.arguments += (o.arguments.empty() ? "" : " ") + a;
            continue;
        }
        std::string name = a.substr(2), value;
        bool hasValue = false;
        // Splits at the first equals sign, so the value may contain more of them:
        // "--subject-id=a=b" gives the value "a=b". The value has to be copied out before name is
        // cut short.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        const OptionInfo* option = nullptr;
        // Names have to match in full; abbreviations are not understood. The table holds each name
        // once, so running on after a match changes nothing.
        for (const auto& s : optionTable()) {
            if (name == s.name) option = &s;
        }
        if (!option) return {std::nullopt, "unknown option --" + name};
        // Without an equals sign the next argument is the value, whatever it looks like, and ++i
        // consumes it so that the loop doesn't read it again as a positional argument. "--host="
        // does count as having a value, an empty one.
        if (option->arg && !hasValue) {
            if (i + 1 >= args.size()) return {std::nullopt, "--" + name + " needs " + option->arg};
            value = args[++i];
        } else if (!option->arg && hasValue) {
            return {std::nullopt, "--" + name + " takes no value"};
        }
        if (auto e = option->apply(o, value); !e.empty())
            return {std::nullopt, "--" + name + ": " + e};
    }
    // The table lets --ens-usage through up to 255, and the narrower range is checked here on the
    // final value. A later valid use therefore replaces an earlier bad one: "--ens-usage 7
    // --ens-usage 1" passes.
    if (o.device.ensUsageLevel > 2) return {std::nullopt, "--ens-usage: 0 to 2"};
    return {o, {}};
}

// Joins the fixed introduction, one entry per table row and the environment variables. The
// defaults named here and in the table are plain text, so they have to be updated by hand when a
// default changes.
std::string helpText() {
    std::string text =
        "Usage: kest-ens-sim [options] [autoConnect writingInterval simCommands slots port]\n"
        "\n"
        "Plays the ENS device for the host library: connects as a TCP client to the\n"
        "library's server (or serves a virtual USB bridge with --usb) and answers the\n"
        "protocol. See docs/emulator.md.\n"
        "\n"
        "Arguments (as the library passes them, defaults false 50 true 4 49998):\n"
        "  autoConnect      true: keep retrying a connect without time limit;\n"
        "                   false: give up after --connect-timeout\n"
        "  writingInterval  stream data written at most every N ms (0: at once)\n"
        "  simCommands      true: SIMULATION_SET commands are understood;\n"
        "                   false: rejected like the device does\n"
        "  slots            number of waveform slots (1 to 4)\n"
        "  port             TCP port of the library's server\n"
        "\nOptions:\n";
    for (const auto& s : optionTable()) {
        std::string left = std::string("  --") + s.name + (s.arg ? std::string(" ") + s.arg : "");
        // Help texts start in column 30. "  --host ADDR" has 13 characters and is padded with 17
        // blanks; "  --status-version MAJOR.MINOR" has exactly 30, so its help moves to an
        // indented next line instead of touching the option.
        if (left.size() < 30)
            left.resize(30, ' ');
        else
            left += "\n" + std::string(30, ' ');
        text += left + s.help + "\n";
    }
    text +=
        "\nEnvironment: KEST_SIM_READY_FD (readiness pipe), KEST_SIM_CONTROL (control socket),\n"
        "KEST_VIRTUAL_USB_DIR (virtual USB folder), KEST_DATA_DIR (data folder).\n";
    return text;
}

}  // namespace kestsim
