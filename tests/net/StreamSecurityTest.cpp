// What the publisher decides before it binds: which endpoints stay on the
// host, and the CURVE key files it takes or refuses (naming the file).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "NetTestSupport.h"
#include "net/StreamSecurity.h"
#include "support/TempDir.h"

using namespace ServerModel;

TEST(StreamSecurity, EndpointsThatStayOnTheHostAndThoseRefused) {
    kesttest::TempDir dir(false);
    const std::string privateFolder = dir.file("private");
    // An ipc endpoint counts as loopback inside this folder but not directly in /tmp. The chmod
    // after the creation sets the mode to exactly 0700, whatever the umask left.
    std::filesystem::create_directory(privateFolder);
    ::chmod(privateFolder.c_str(), 0700);
    struct Case {
        std::string endpoint;
        bool valid;
        bool loopback;
        std::string timeEndpoint;
    };
    const Case cases[] = {
        {"tcp://127.0.0.1:5555", true, true, "tcp://127.0.0.1:5556"},
        {"tcp://127.8.9.10:1", true, true, "tcp://127.8.9.10:2"},
        {"tcp://localhost:6000", true, true, "tcp://localhost:6001"},
        {"tcp://[::1]:5555", true, true, "tcp://[::1]:5556"},
        {"tcp://10.203.0.1:5555", true, false, "tcp://10.203.0.1:5556"},
        {"tcp://*:5555", true, false, "tcp://*:5556"},
        {"tcp://0.0.0.0:5555", true, false, "tcp://0.0.0.0:5556"},
        {"tcp://128.0.0.1:5555", true, false, "tcp://128.0.0.1:5556"},
        {"ipc://" + privateFolder + "/stream", true, true,
         "ipc://" + privateFolder + "/stream.time"},
        {"ipc:///tmp/kest-stream", true, false, "ipc:///tmp/kest-stream.time"},
        {"tcp://127.0.0.1", false, false, ""},
        {"tcp://127.0.0.1:65535", false, false, ""},
        {"tcp://127.0.0.1:http", false, false, ""},
        {"udp://127.0.0.1:5555", false, false, ""},
        {"127.0.0.1:5555", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        std::string problem;
        const auto info = parseEndpoint(c.endpoint, problem);
        ASSERT_EQ(info.has_value(), c.valid) << problem;
        if (!info) {
            EXPECT_NE(problem.find(c.endpoint.substr(0, 6)), std::string::npos) << problem;
            continue;
        }
        EXPECT_EQ(info->loopback, c.loopback);
        EXPECT_EQ(timeEndpointFor(*info), c.timeEndpoint);
    }
}

TEST(StreamSecurity, TheServerSecretKeyIsRefusedWhenMissingOthersMayReadItOrItIsNoKey) {
    kesttest::TempDir dir(false);
    const std::filesystem::path folder = dir.file("stream");
    std::string problem;
    // The stream folder does not exist yet, so this load has to fail before makeServerKeys fills
    // it.
    EXPECT_FALSE(loadServerKeys(folder, problem).has_value());
    EXPECT_NE(problem.find("missing file " + (folder / "server.secret").string()),
              std::string::npos)
        << problem;

    const kesttest::KeyPair server = kesttest::makeServerKeys(folder, {});
    const auto keys = loadServerKeys(folder, problem);
    ASSERT_TRUE(keys.has_value()) << problem;
    EXPECT_EQ(keys->publicZ85, server.publicZ85);
    EXPECT_EQ(keyFingerprint(server.publicZ85).size(), 16u);

    ::chmod((folder / "server.secret").c_str(), 0640);
    // The key itself is unchanged and loaded a moment ago; the group read bit of 0640 is enough
    // for the refusal.
    EXPECT_FALSE(loadServerKeys(folder, problem).has_value());
    EXPECT_NE(problem.find("chmod 600"), std::string::npos) << problem;

    // Mode 0600 lets the file pass the permission check, so that the refusal comes from its
    // content.
    kesttest::writeKey(folder / "server.secret", "not a key", 0600);
    EXPECT_FALSE(loadServerKeys(folder, problem).has_value());
    EXPECT_NE(problem.find("holds no key"), std::string::npos) << problem;
}

TEST(StreamSecurity, AllowedClientsAreThePublicKeysOfTheAllowedFolder) {
    kesttest::TempDir dir(false);
    const std::filesystem::path folder = dir.file("stream");
    const kesttest::KeyPair a = kesttest::makeKeyPair(), b = kesttest::makeKeyPair();
    kesttest::makeServerKeys(folder, {a, b});
    // This file has the right extension but a bad key, the next one a good key but the wrong
    // extension. Neither may add to the two keys expected.
    kesttest::writeKey(folder / "allowed" / "broken.public", "short", 0644);
    kesttest::writeKey(folder / "allowed" / "ignored.txt", a.publicZ85, 0644);
    std::string skipped;
    const auto keys = loadAllowedClients(folder, &skipped);
    ASSERT_EQ(keys.size(), 2u);
    // The loader returns binary keys, so the 40 characters of Z85 text are decoded to 32 bytes
    // before the comparison.
    CurveKey expected{};
    zmq_z85_decode(expected.data(), a.publicZ85.c_str());
    EXPECT_EQ(keys[0], expected);
    EXPECT_NE(skipped.find("broken.public"), std::string::npos) << skipped;
}
