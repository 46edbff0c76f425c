/*
 * Pins down the table of message ids: which main and sub ids are accepted, how they are named in
 * logs, and the values of constants shared with the device. There are two sets of checks:
 * Messages::isValidSubCommandId judges a sub id by its main id, while validateCommand and
 * validateSubCommand take plain ints and are looser on sub ids.
 */
#include <gtest/gtest.h>

#include "protocol/wire/MessageIds.h"

using namespace KestLib;

TEST(MessageCatalogue, SubCommandIdsAreCheckedPerMainId) {
    struct Case {
        std::uint16_t main, sub;
        bool valid;
    };
    // The rows sit on both sides of each edge. Sub ids can have gaps, so a simple upper limit is
    // not enough: PING takes 4 but not 3 or 5, and STIM takes 37 but not 26.
    const Case cases[] = {
        {PING, 0, true},
        {PING, 3, false},
        {PING, 4, true},
        {PING, 5, false},
        {PING, 7, true},
        {PING, 8, false},
        {STIM, 25, true},
        {STIM, 26, false},
        {STIM, 37, true},
        {STIM, 38, false},
        {SENSE, 13, true},
        {SENSE, 14, false},
        {STREAM, 3, true},
        {STREAM, 4, false},
        {SPI_FLASH, 11, true},
        {SPI_FLASH, 12, false},
        {VER_STATUS, 2, true},
        {VER_STATUS, 3, false},
        {EMERGENCY_STOP, 0, true},
        {EMERGENCY_STOP, 1, false},
        {TEST, 21, true},
        {TEST, 22, false},
        {USB_WIFI_MODE, 0, true},
        {USB_WIFI_MODE, 1, false},
        {MEASURE, 2, true},
        {MEASURE, 3, false},
        {AUTH, 12, true},
        {AUTH, 13, false},
        {POR, 0, false},
        {POR, 1, false},
        {SIMULATION_SET, 0, true},
        {SIMULATION_SET, 1, true},
        {SIMULATION_SET, 2, false},
        {SIMULATION_SET, 10, true},
        {SIMULATION_SET, 100, true},
        {UNKNOWN_COMMAND, 0, false},
        {12, 0, false},
        {98, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Messages::isValidSubCommandId(c.main, c.sub), c.valid)
            << mainIdName(c.main) << "/" << c.sub;
}

TEST(MessageCatalogue, CommandManagerIdChecks) {
    for (int id : {0, 5, 11, 99}) EXPECT_TRUE(validateCommand(id)) << id;
    for (int id : {-1, 12, 98, 100, 3822}) EXPECT_FALSE(validateCommand(id)) << id;
    // Accepted here although the table above refuses PING with 8, so this check does not prove
    // that the pair exists.
    EXPECT_TRUE(validateSubCommand(PING, 37));
    EXPECT_FALSE(validateSubCommand(STIM, 38));
    EXPECT_FALSE(validateSubCommand(STIM, -1));
}

TEST(MessageCatalogue, NamesForLogs) {
    EXPECT_EQ(mainIdName(VER_STATUS), "VER_STATUS");
    EXPECT_EQ(subIdName(VER_STATUS, VER_STATUS_VERSIONS), "VER_STATUS_VERSIONS");
    EXPECT_EQ(subIdName(PING, 4), "PING_STIM_KEEP_ALIVE");
    EXPECT_EQ(subIdName(0x8001, 22), "STIM_DW_ON_OFF");  // error bit ignored for the sub name
    // The main name keeps the error bit, so 0x8001 finds no entry and comes out as a decimal
    // number.
    EXPECT_EQ(mainIdName(0x8001), "32769");
    EXPECT_EQ(subIdName(STIM, 26), "26");
    // The name is a C string, so EXPECT_EQ would compare addresses instead of text.
    EXPECT_STREQ(deviceErrorName(0xFEEEEE1D), "COM_ERR_WF_BUSY");
}

TEST(MessageCatalogue, DeviceConstantsKeepTheirDocumentedValues) {
    EXPECT_EQ(COM_PROC::COM_ERR_FLASH_WRITE_EN_NOT_SET, 0xFEEEEF00u);
    EXPECT_EQ(COM_PROC::COM_ERR_UNKNOWN_MEASURE_SUBCOMMAND, 0xFEEEE008u);
    EXPECT_EQ(COM_PROC::COM_ERR_WF_NUM_OOR, 0xFEEEEE08u);
    // Two constants with nearly the same name and different values, 5 and 4; one cannot stand in
    // for the other.
    EXPECT_EQ(COM_PROC::COM_PING_RESET_KEEP_ALIVE, 5);
    EXPECT_EQ(PING_RESET_KEEP_ALIVE, 4);
    EXPECT_EQ(COM_PROC::COM_PCER_TR_SEQ, 0xFFFC);
    EXPECT_EQ(COM_PROC::COM_MAX_TR_SEQUENCE, 0xFFF9);
    EXPECT_EQ(COM_PROC::COM_STREAM_UPLINK_SEQ, 0xFFFA);
    EXPECT_EQ(MAX_COMMAND, POR);
}
