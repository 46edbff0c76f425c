// The application object's side of the trust handshake: the SecureConnection
// key, the subject ID handed to the handshake, and a new link ending the
// handshake of the old one.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/ConfigurationService.h"
#include "core/FirmwareAcceptance.h"
#include "core/ServerApplication.h"
#include "core/SessionService.h"
#include "kestlib.h"
#include "protocol/CommandManager.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/SimTestPki.h"
#include "support/TempDir.h"
#include "transport/SessionManager.h"
#include "trust/TrustManager.h"

using ServerModel::ServerApplication;

TEST(SecureConnectionSetting, IsReadFromTheFileAtEachSessionStart) {
    kesttest::TempDir dir;
    ServerApplication app;
    app.sessions().sessionManager().ServerSocketPortNumber(kesttest::freePort());
    struct Case {
        const char* line;
        bool on;
    };
    const Case cases[] = {{"SecureConnection=On", true},
                          {"SecureConnection=on", true},
                          {"SecureConnection=true", true},
                          {"SecureConnection=1", true},
                          {"SecureConnection=Off", false},
                          {"SecureConnection=false", false},
                          {"SecureConnection=0", false},
                          {"SecureConnection=Yes", false},
                          {"SecureConnection=", false},
                          {"securecONNECTION=On", false},
                          {"", false}};
    for (const auto& c : cases) {
        dir.write("TestKestLib.ini", std::string("[KestLibSettings]\n") + c.line + "\n");
        // No peer: the start times out, after the setting was read.
        EXPECT_EQ(app.sessions().startSession(false, 1), SESSION_STARTED_TIMEOUT);
        EXPECT_EQ(app.sessions().sessionManager().secureConnection.load(), c.on) << c.line;
        app.sessions().sessionManager().stopSession();
    }
}

TEST(TrustHostSide, SubjectIdIsThatOfTheLastFileReadWhileFilesAreReplaced) {
    kesttest::TempDir dir;
    ServerApplication app;
    EXPECT_EQ(app.sessions().configFileSubjectId(), std::nullopt);
    const std::string example = std::string(KEST_TEST_SOURCE_DIR) + "/examples/example_config.kcfg";
    ASSERT_EQ(app.configuration().readAndApply(example), 0);
    EXPECT_EQ(app.sessions().configFileSubjectId(), "SUBJ-0001");
    EXPECT_NE(app.configuration().readAndApply(dir.file("missing.kcfg")), 0);
    EXPECT_EQ(app.sessions().configFileSubjectId(),
              std::nullopt);  // a failed read is no configuration

    // A link coming up reads the subject ID while the API thread replaces the file.
    std::jthread reader([&] {
        for (int i = 0; i < 200; ++i) {
            const auto id = app.sessions().configFileSubjectId();
            EXPECT_TRUE(!id || *id == "SUBJ-0001");
        }
    });
    for (int i = 0; i < 50; ++i)
        app.configuration().readAndApply(i % 2 ? example : dir.file("missing.kcfg"));
}

TEST(TrustHostSide, ANewLinkEndsTheHandshakeOfTheOldLink) {
    if (!std::getenv("KEST_SIM_PATH")) GTEST_SKIP() << "KEST_SIM_PATH is not set";
    kesttest::TempDir dir;
    kesttest::TempDir pkiDir(false);
    kesttest::TestPki pki(pkiDir.path());
    pki.installStores(dir.file("certs"));
    ::setenv("KEST_CERT_DIR", dir.file("certs").c_str(), 1);
    dir.write("TestKestLib.ini", "[KestLibSettings]\nSecureConnection=On\n");
    ServerApplication app;
    const int port = kesttest::freePort();
    app.sessions().sessionManager().ServerSocketPortNumber(port);
    // The first certificate check is never answered (6 s per try).
    kesttest::SimProcess sim(
        {{"--control", dir.file("c.sock"), "--quiet", "--ens-cert-key", pki.signingKeyPem(),
          "--trust-root", pki.rootPem(), "--signing-cert", pki.signingPem(), "--drop", "10/5:1",
          "false", "50", "true", "4", std::to_string(port)},
         {},
         "",
         15000});
    ASSERT_TRUE(sim.ready());
    kesttest::SimControl ctl(dir.file("c.sock"));
    EXPECT_EQ(app.sessions().startSession(false, 500), SESSION_STARTED_TIMEOUT);
    const auto checkSent = [&] {
        const auto reply = ctl.call("commands");
        for (const auto& c : reply["commands"].items())
            if (c["main"].asInt() == 10 && c["sub"].asInt() == 5) return true;
        return false;
    };
    for (int i = 0; i < 500 && !checkSent(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctl.call("clear-commands");

    app.sessions().startHandshake();  // as the link set-up does when a link comes up
    ASSERT_TRUE(app.sessions().startedEvent().waitFor(std::chrono::seconds(30)));
    ServerModel::TrustManager* trust = app.sessions().trustManager();
    ASSERT_NE(trust, nullptr);
    trust->waitForCompletion();
    EXPECT_EQ(trust->ApiTrustLevel(), ServerModel::APITrustLevel::AUTH_PRIVATE_KEY);
    EXPECT_EQ(trust->ApiUsageLevel(), ServerModel::UsageLevel::HUMAN_USE);
    // The device saw the new handshake from its start, and nothing of the old one.
    const auto reply = ctl.call("commands");
    const auto& commands = reply["commands"].items();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front()["main"].asInt(), 5);
    int checks = 0;
    for (const auto& c : commands)
        if (c["main"].asInt() == 10 && c["sub"].asInt() == 5) ++checks;
    EXPECT_EQ(checks, 1);
    app.sessions().stopSession();
}
