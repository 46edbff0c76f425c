#pragma once
// A loopback TCP port that is free now, for a test that hands it to a peer
// which binds or connects to it later.
//
// The system's choice for port 0 is free only until the probe closes: two test
// processes running at once may both be handed the same port, and one's
// emulator then connects to the other's library. So each process takes ports
// from a block of its own, chosen by its process id, and only those the
// system lets it bind now.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace kesttest {

inline bool portIsFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

inline int freePort() {
    // Ports 20000 to 59999 in blocks of 10: the block of this process id, then
    // the blocks after it when its ports are taken.
    constexpr int FIRST = 20000, BLOCKS = 4000, BLOCK = 10;
    static std::atomic<int> next{0};
    const int own = static_cast<int>(::getpid()) % BLOCKS;
    for (int tries = 0; tries < BLOCKS * BLOCK; ++tries) {
        const int k = next.fetch_add(1);
        const int block = (own + k / BLOCK) % BLOCKS;
        const int port = FIRST + block * BLOCK + k % BLOCK;
        if (portIsFree(port)) return port;
    }
    return 0;
}

// A free port whose next port is free too (a stream publisher takes both).
inline int freePortPair() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int p = freePort();
        if (p >= 65535) continue;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(p + 1));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return p;
    }
    return freePort();
}

}  // namespace kesttest
