// The application object's settings file and firmware acceptance.

#include <gtest/gtest.h>

#include "base/INIFile3.h"
#include "core/ServerApplication.h"
#include "kestlib.h"
#include "support/TempDir.h"

using namespace KestLib;
using ServerModel::ServerApplication;

TEST(SettingsFile, ConstructionForcesThreeKeysAndKeepsTheRest) {
    kesttest::TempDir dir;
    dir.write("TestKestLib.ini", "[KestLibSettings]\nIpPort=50000\nMode=Fast\n[Mine]\nx=1\n");
    ServerApplication app;
    std::string value;
    EXPECT_EQ(app.getConfigurableConstantValue("IpPort", value), 0);
    EXPECT_EQ(value, "49998");
    EXPECT_EQ(app.getConfigurableConstantValue("AcceptableFirmwareVersions", value), 0);
    EXPECT_EQ(value, "2.131.0, 2.132.0, 2.140.0, 2.141.0");
    EXPECT_EQ(app.getConfigurableConstantValue("Mode", value), 0);
    EXPECT_EQ(value, "Fast");
    EXPECT_EQ(app.getConfigurableConstantValue("mode", value), INI_FILE_PARAMETER_NOT_FOUND_ERROR);
    EXPECT_EQ(value, "");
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

TEST(FirmwareAcceptance, UsesTheCombinedNumberAndSetsTheFlags) {
    EXPECT_FALSE(ServerApplication::isFirmwareVersionOk(2, 157));
    EXPECT_TRUE(ServerApplication::isFirmwareVersionOk(2, 158));
    EXPECT_TRUE(ServerApplication::isFirmwareVersionOk(3, 0));
    EXPECT_TRUE(ServerApplication::isFirmwareVersionOk(1, 1158));
    EXPECT_TRUE(ServerApplication::newFirmwareVersion.load());
    EXPECT_TRUE(ServerApplication::fwKeepAliveDefaultVersion.load());
    const std::string msg = ServerApplication::getFirmwareVersionErrMsg(2, 100, "X", false);
    EXPECT_NE(msg.find("Expected minimum version = FW_2.158 (0x2.9E).  "), std::string::npos);
    EXPECT_EQ(msg.substr(msg.size() - 44), "\n\nCannot continue with the Server App here!!");
}

TEST(FirmwareAcceptance, Version290SetsOnlyTheNewFirmwareFlag) {
    EXPECT_FALSE(ServerApplication::isFirmwareVersionOk(2, 90));
    EXPECT_TRUE(ServerApplication::newFirmwareVersion.load());
    EXPECT_FALSE(ServerApplication::fwKeepAliveDefaultVersion.load());
}
