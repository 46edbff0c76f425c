/*
 * Key pairs are made in memory as text; the server's pair and the clients' public halves are then
 * laid out on disk as the folder a server reads, while a client's secret half stays with the test
 * and goes into its subscriber's socket options. The subscriber turns each two-frame message into
 * a topic and a body, and its wait for a topic is built on its wait for a single message.
 */
#pragma once
// Helpers of the network stream's tests: key files and a ZeroMQ subscriber
// that collects what a publisher sends, with bounded waits.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

namespace kesttest {

struct KeyPair {
    std::string publicZ85;
    std::string secretZ85;
};

inline KeyPair makeKeyPair() {
    // A key is 40 characters of Z85 text and the call adds a terminating zero, hence 41 bytes;
    // that zero lets the arrays become strings on return.
    char pub[41] = {}, sec[41] = {};
    zmq_curve_keypair(pub, sec);
    return {pub, sec};
}

inline void writeKey(const std::filesystem::path& file, const std::string& key, int mode) {
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the key is on disk before the
    // mode changes.
    std::ofstream(file) << key << "\n";
    ::chmod(file.c_str(), static_cast<mode_t>(mode));
}

// A keys folder: the server's pair and the allowed clients' public keys.
inline KeyPair makeServerKeys(const std::filesystem::path& folder,
                              const std::vector<KeyPair>& allowed) {
    const KeyPair server = makeKeyPair();
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    writeKey(folder / "server.secret", server.secretZ85, 0600);
    writeKey(folder / "server.public", server.publicZ85, 0644);
    // One allowed client gives allowed/client0.public. With an empty list not even the allowed
    // folder appears, because only writeKey creates it.
    for (std::size_t i = 0; i < allowed.size(); ++i)
        writeKey(folder / "allowed" / ("client" + std::to_string(i) + ".public"),
                 allowed[i].publicZ85, 0644);
    return server;
}

struct Message {
    std::string topic;
    std::vector<std::uint8_t> body;
};

class TestSubscriber {
  public:
    // A server key needs a client pair with it, as both are read together; without one the socket
    // stays plain. The options come before connect because ZeroMQ applies the CURVE ones only to
    // later connections.
    TestSubscriber(zmq::context_t& context, const std::string& endpoint,
                   const std::optional<std::string>& serverKey = std::nullopt,
                   const std::optional<KeyPair>& client = std::nullopt)
        : socket_(context, zmq::socket_type::sub) {
        socket_.set(zmq::sockopt::linger, 0);
        if (serverKey) {
            socket_.set(zmq::sockopt::curve_serverkey, *serverKey);
            socket_.set(zmq::sockopt::curve_publickey, client->publicZ85);
            socket_.set(zmq::sockopt::curve_secretkey, client->secretZ85);
        }
        socket_.set(zmq::sockopt::subscribe, "");
        socket_.connect(endpoint);
    }

    // The next message within `timeoutMs`.
    std::optional<Message> next(int timeoutMs) {
        zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0) return std::nullopt;
        zmq::message_t topic, body;
        // ZeroMQ delivers the frames of a message together, so once the poll reports the topic the
        // body does not have to be waited for. A message of one frame gives nullopt, just as a
        // time-out does.
        if (!socket_.recv(topic) || !topic.more() || !socket_.recv(body)) return std::nullopt;
        const auto* b = static_cast<const std::uint8_t*>(body.data());
        return Message{topic.to_string(), {b, b + body.size()}};
    }

    // Messages until one of `topic` came (it included), or the time is up.
    std::vector<Message> until(const std::string& topic, int timeoutMs) {
        std::vector<Message> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Waiting in slices of 50 ms can overrun the limit by about one slice. A time-out still
        // returns what came, so callers must look for the topic themselves.
        while (std::chrono::steady_clock::now() < end) {
            auto m = next(50);
            if (!m) continue;
            got.push_back(*m);
            if (m->topic == topic) break;
        }
        return got;
    }

    zmq::socket_t& socket() { return socket_; }

  private:
    zmq::socket_t socket_;
};

// The body must hold at least `headerBytes` bytes, or the start would lie past the end.
inline std::string jsonOf(const Message& m, std::size_t headerBytes = 40) {
    return std::string(m.body.begin() + static_cast<std::ptrdiff_t>(headerBytes), m.body.end());
}

}  // namespace kesttest
