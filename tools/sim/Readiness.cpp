/*
 * Signals readiness at most once on the descriptor, since the environment variable is removed
 * after the first use.
 */
#include "Readiness.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace kestsim {

void announceReady() {
    if (const char* v = std::getenv("KEST_SIM_READY_FD"); v && *v) {
        int fd = -1;
        const auto [p, ec] = std::from_chars(v, v + std::strlen(v), fd);
        // The whole text must be a number, and 0 to 2 are refused so the standard streams stay
        // open.
        if (ec == std::errc() && *p == '\0' && fd > 2) {
            const char line[] = "ready\n";
            (void)!::write(fd, line, sizeof line - 1);
            ::close(fd);
        }
        ::unsetenv("KEST_SIM_READY_FD");
    }
    std::cout << "kest-ens-sim ready" << std::endl;
}

}  // namespace kestsim
