// kest-ens-sim: the ENS device emulator (docs/emulator.md).

// GCC flags every atomic fence under ThreadSanitizer (-Wtsan), and Asio's
// handlers have many; they are sound, so the warning is off in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/KestLogger.h"
#include "base/ThreadName.h"
#include "sim/Emulator.h"
#include "sim/SampleFiles.h"
#include "sim/SimOptions.h"

#ifndef KEST_VERSION
// Fallback for a build that does not define KEST_VERSION; --version then prints "unknown".
#define KEST_VERSION "unknown"
#endif

// Exit status: 2 for bad options, 1 when the sample files could not be written, 4 when the
// emulator could not start, 0 after help, version, written samples or a launcher that is already
// gone, otherwise what the emulator reports.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = kestsim::parseOptions(args);
    if (!parsed.options) {
        std::cerr << "kest-ens-sim: " << parsed.error << "\n(see kest-ens-sim --help)\n";
        return 2;
    }
    const auto& options = *parsed.options;
    if (options.help) {
        std::cout << kestsim::helpText();
        return 0;
    }
    if (options.version) {
        std::cout << "kest-ens-sim " << KEST_VERSION << " (reports ENS firmware "
                  << options.device.fwMajor << "." << options.device.fwMinor << ")\n";
        return 0;
    }
    // An empty string from writeSampleFiles means success. This mode returns before any logger or
    // emulator exists.
    if (!options.writeSamplesDir.empty()) {
        const auto e = kestsim::writeSampleFiles(options.writeSamplesDir);
        if (!e.empty()) std::cerr << "kest-ens-sim: " << e << "\n";
        return e.empty() ? 0 : 1;
    }
    KestLib::setCurrentThreadName("kest-ens-sim");
    // Verbose wins when both verbose and quiet are set.
    KestLib::KestLogger::Setup(options.verbose ? KestLib::LogLevel::Debug
                               : options.quiet ? KestLib::LogLevel::Warn
                                               : KestLib::LogLevel::Info);
    KestLib::KestLogger::enableConsoleAppender();
    ::signal(SIGPIPE, SIG_IGN);

    // Declared before the emulator, the signal set and the launcher descriptor, which all use it,
    // so it is destroyed after them.
    asio::io_context io;
    kestsim::Emulator emulator(options, io);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The wait is not renewed: only the first signal calls stop().
    signals.async_wait([&](const asio::error_code& ec, int sig) {
        if (ec) return;
        KestLib::KestLogger::getLogger("kestsim.Emulator").info("signal {}: shutting down", sig);
        emulator.stop(0);
    });
    // Launched by the library: end together with it, so no orphan keeps running
    // (and keeps connecting to the port) after the program that started it.
    std::optional<asio::posix::stream_descriptor> launcher;
    if (const char* p = std::getenv("KEST_SIM_PARENT_PID"); p != nullptr && *p != '\0') {
        const pid_t parent = static_cast<pid_t>(std::atol(p));
        // A pidfd becomes readable when its process ends, so the end of the launcher can be
        // awaited like any other descriptor event.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
        // The parent is checked after the pidfd is open. If the launcher ended earlier, its pid
        // may belong to another process, but getppid() no longer matches; if it ends later, the
        // pidfd reports it.
        if (fd < 0 || ::getppid() != parent) {
            std::cerr << "kest-ens-sim: the program that launched it has ended\n";
            return 0;
        }
        // The descriptor object takes ownership of fd and closes it.
        launcher.emplace(io, fd);
        launcher->async_wait(asio::posix::stream_descriptor::wait_read,
                             [&](const asio::error_code& ec) {
                                 if (ec) return;
                                 KestLib::KestLogger::getLogger("kestsim.Emulator")
                                     .info("the program that launched it has ended: shutting down");
                                 emulator.stop(0);
                             });
    }
    try {
        emulator.start();
    } catch (const std::exception& e) {
        std::cerr << "kest-ens-sim: " << e.what() << "\n";
        return 4;
    }
    // The pending signal wait counts as work, so run() does not return merely because the emulator
    // is idle.
    io.run();
    return emulator.exitCode();
}
