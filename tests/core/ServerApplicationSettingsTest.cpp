// The application object's settings file and firmware acceptance.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/INIFile3.h"
#include "base/KestLogger.h"
#include "core/FirmwareAcceptance.h"
#include "core/ServerApplication.h"
#include "core/SessionService.h"
#include "core/SettingsService.h"
#include "kestlib.h"
#include "protocol/CommandManager.h"
#include "support/TempDir.h"

using namespace KestLib;
using ServerModel::ServerApplication;

// The constructor loads the file, overwrites three keys and writes the file back. IpPort=50000
// therefore becomes 49998, while Mode and the [Mine] section survive.
TEST(SettingsFile, ConstructionForcesThreeKeysAndKeepsTheRest) {
    kesttest::TempDir dir;
    // Has to be written before the application object is built, because construction reads it.
    dir.write("TestKestLib.ini", "[KestLibSettings]\nIpPort=50000\nMode=Fast\n[Mine]\nx=1\n");
    ServerApplication app;
    std::string value;
    EXPECT_EQ(app.settings().getConfigurableConstantValue("IpPort", value), 0);
    EXPECT_EQ(value, "49998");
    EXPECT_EQ(app.settings().getConfigurableConstantValue("AcceptableFirmwareVersions", value), 0);
    EXPECT_EQ(value, "2.131.0, 2.132.0, 2.140.0, 2.141.0");
    EXPECT_EQ(app.settings().getConfigurableConstantValue("Mode", value), 0);
    EXPECT_EQ(value, "Fast");
    // Key names are case-sensitive. A failed lookup also empties the output string, so the earlier
    // "Fast" does not linger.
    EXPECT_EQ(app.settings().getConfigurableConstantValue("mode", value),
              INI_FILE_PARAMETER_NOT_FOUND_ERROR);
    EXPECT_EQ(value, "");
    // A forced key that exists keeps its place, a missing one goes to the end of its section, and
    // a missing section goes to the end of the file.
    EXPECT_EQ(
        dir.read("TestKestLib.ini"),
        "[KestLibSettings]\nIpPort=49998\nMode=Fast\nAcceptableFirmwareVersions=2.131.0, 2.132.0, "
        "2.140.0, 2.141.0\n[Mine]\nx=1\n[KestLibNewSection]\nSomeBooleanOption=Off\n");
}

TEST(SettingsFile, NoFileGivesExactlyTheForcedKeys) {
    kesttest::TempDir dir;
    ServerApplication app;
    EXPECT_EQ(
        dir.read("TestKestLib.ini"),
        "[KestLibSettings]\nIpPort=49998\nAcceptableFirmwareVersions=2.131.0, 2.132.0, 2.140.0, "
        "2.141.0\n[KestLibNewSection]\nSomeBooleanOption=Off\n");
}

// A settings file that cannot be loaded is read once, not again at every call,
// until it changes.
TEST(SettingsFile, FailedLoadIsNotRetriedUntilTheFileChanges) {
    kesttest::TempDir dir;
    // Enabled before the first getInstance call, because constructions are counted from the log
    // line each one writes.
    auto memory = KestLogger::enableMemoryAppender();
    const auto constructions = [&] {
        const auto lines = memory->lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("TOP OF SERVER APP LOG FILE") != std::string::npos;
        });
    };
    std::string text;
    // 2000 empty sections make a file that the loader refuses.
    for (int i = 0; i < 2000; ++i) text += "[Section" + std::to_string(i) + "]\n";
    dir.write("TestKestLib.ini", text);
    std::string first;
    try {
        ServerApplication::getInstance();
        FAIL() << "built";
    } catch (const KestError& e) {
        first = e.what();
    }
    EXPECT_NE(first.find("ErrorBadIniLoad"), std::string::npos) << first;
    EXPECT_NE(first.find("Mend, replace or remove the file"), std::string::npos) << first;
    // These calls must repeat the first error word for word without building the object again, so
    // the count after four failed calls is still 1.
    for (int i = 0; i < 3; ++i) {
        try {
            ServerApplication::getInstance();
            FAIL() << "built";
        } catch (const KestError& e) {
            EXPECT_EQ(e.what(), first);
        }
    }
    EXPECT_EQ(constructions(), 1);

    // The changed file lifts the remembered failure: the next call builds the object, the second
    // construction in the log.
    dir.write("TestKestLib.ini", "[KestLibSettings]\nMode=Fast\n");
    std::string value;
    EXPECT_EQ(
        ServerApplication::getInstance().settings().getConfigurableConstantValue("Mode", value), 0);
    EXPECT_EQ(value, "Fast");
    EXPECT_EQ(constructions(), 2);
    // This test has no fixture, so it removes its memory output itself.
    KestLogger::resetForTesting();
}

// The cases fit major * 1000 + minor with a minimum of 2158: 2.157 gives 2157 and is refused,
// while 1.1158 gives 2158 and passes despite its lower major number.
TEST(FirmwareAcceptance, UsesTheCombinedNumberAndSetsTheFlags) {
    EXPECT_FALSE(ServerModel::FirmwareAcceptance::isFirmwareVersionOk(2, 157));
    EXPECT_TRUE(ServerModel::FirmwareAcceptance::isFirmwareVersionOk(2, 158));
    EXPECT_TRUE(ServerModel::FirmwareAcceptance::isFirmwareVersionOk(3, 0));
    EXPECT_TRUE(ServerModel::FirmwareAcceptance::isFirmwareVersionOk(1, 1158));
    // The flags are static and are set as a side effect of the check, so they are read after the
    // calls above.
    EXPECT_TRUE(ServerModel::FirmwareAcceptance::newFirmwareVersion.load());
    EXPECT_TRUE(ServerModel::FirmwareAcceptance::fwKeepAliveDefaultVersion.load());
    const std::string msg =
        ServerModel::FirmwareAcceptance::getFirmwareVersionErrMsg(2, 100, "X", false);
    // The minimum is shown in decimal and in hex: 158 is 0x9E.
    EXPECT_NE(msg.find("Expected minimum version = FW_2.158 (0x2.9E).  "), std::string::npos);
    // The closing sentence with its two newlines is 44 characters long, so this pins the end of
    // the message.
    EXPECT_EQ(msg.substr(msg.size() - 44), "\n\nCannot continue with the Server App here!!");
}

// Refusal and flags are separate: 2.90 is below the minimum, yet the check still sets one of the
// two flags.
TEST(FirmwareAcceptance, Version290SetsOnlyTheNewFirmwareFlag) {
    EXPECT_FALSE(ServerModel::FirmwareAcceptance::isFirmwareVersionOk(2, 90));
    EXPECT_TRUE(ServerModel::FirmwareAcceptance::newFirmwareVersion.load());
    EXPECT_FALSE(ServerModel::FirmwareAcceptance::fwKeepAliveDefaultVersion.load());
}
