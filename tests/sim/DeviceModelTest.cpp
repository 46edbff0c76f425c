// The device's answers: ids, sequence numbers, status blocks, unknown ids,
// registers, test mode, lockout, power-on reset.

#include "DeviceFixture.h"
#include "protocol/wire/MessageIds.h"

using namespace simtest;
using namespace KestLib;
using namespace KestLib::COM_PROC;

using DeviceModelTest = DeviceFixture;

TEST_F(DeviceModelTest, AnswersEachCommandWithItsIdsAndSequenceNumbers) {
    const auto t = transact({{VER_STATUS, VER_STATUS_VERSIONS, {}}, {PING, PING_ONLY, {}}});
    // The fixture numbers its transactions from 2 and its messages from 0. The answer carries the
    // transaction's number, and each message the number of the command it answers.
    EXPECT_EQ(t.header.sequenceNum, 2);
    ASSERT_EQ(t.messages.size(), 2u);
    EXPECT_EQ(t.messages[0].header.commandId, VER_STATUS);
    EXPECT_EQ(t.messages[0].header.sequenceNum, 0);
    EXPECT_EQ(t.messages[1].header.commandId, PING);
    EXPECT_EQ(t.messages[1].header.sequenceNum, 1);
    const Bytes expected = {2,    0,    160,  0,    1, 0, 0, 0, 0x03, 0x01, 0x05, 0x00,
                            0x05, 0x00, 0x05, 0x00, 1, 0, 2, 0, 1,    0,    3,    0};
    EXPECT_EQ(t.messages[0].payload, expected);
}

TEST_F(DeviceModelTest, SendsTheStatusBlockOnlyWhenItChangedOrAfterAConnect) {
    EXPECT_TRUE(transact({{PING, PING_ONLY, {}}}).status.has_value());  // first after the connect
    // Nothing has changed since the last answer, so the status block is left out.
    EXPECT_FALSE(transact({{PING, PING_ONLY, {}}}).status.has_value());
    const auto t = transact({{TEST, TEST_MASTER_EN, u16(1)}});
    ASSERT_TRUE(t.status.has_value());
    EXPECT_EQ((*t.status)[12] & 1, 1);  // test mode
    EXPECT_EQ(t.header.firstField, 0xBAFF);
    EXPECT_FALSE(transact({{PING, PING_ONLY, {}}}).status.has_value());
    // The reconnect alone makes the block due again; the device state is the same as in the answer
    // before, which had none.
    model->onDisconnected();
    model->onConnected(false);
    EXPECT_TRUE(transact({{PING, PING_ONLY, {}}}).status.has_value());
}

// One unknown id pair. With `reject` set the main id itself is unknown and `code` is not looked
// at; otherwise the main id is known, the sub id is not, and `code` is the error expected.
struct UnknownCase {
    std::uint16_t mainId, subId;
    bool reject;
    std::uint32_t code;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row as "main/sub"
// instead of a dump of its bytes.
void PrintTo(const UnknownCase& c, std::ostream* os) {
    *os << c.mainId << "/" << c.subId;
}

// DeviceFixture already derives from ::testing::Test, so the parameter support comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class UnknownIds : public DeviceFixture, public ::testing::WithParamInterface<UnknownCase> {};

TEST_P(UnknownIds, AreAnsweredTheWayTheDeviceDoes) {
    const auto c = GetParam();
    const auto m = request(c.mainId, c.subId);
    if (c.reject) {
        EXPECT_EQ(m.header.commandId, Wire::UNKNOWN_COMMAND_ID);
        EXPECT_EQ(m.errorCode(), c.mainId);  // the unknown id value
    } else {
        // A known main id comes back with the error bit 0x8000 set and the sub id unchanged, so
        // the host can match the error to its command. An unknown main id is answered under the
        // common unknown-command id instead.
        EXPECT_EQ(m.header.commandId, c.mainId | 0x8000);
        EXPECT_EQ(m.header.subCommandId, c.subId);
        EXPECT_EQ(m.errorCode(), c.code);
    }
}

// Ids 12, 98 and 0x0EEE take the reject path. The rest pair a known main id with a sub id it
// lacks; most have an error code of their own, while PING answers with the general unknown-command
// code.
INSTANTIATE_TEST_SUITE_P(
    Table, UnknownIds,
    ::testing::Values(UnknownCase{12, 0, true, 0}, UnknownCase{98, 0, true, 0},
                      UnknownCase{0x0EEE, 0, true, 0},
                      UnknownCase{STIM, 26, false, COM_ERR_UNKNOWN_STIM_SUBCOMMAND},
                      UnknownCase{SENSE, 14, false, COM_ERR_UNKNOWN_SENSE_SUBCOMMAND},
                      UnknownCase{STREAM, 4, false, COM_ERR_UNKNOWN_STREAMING_SUBCOMMAND},
                      UnknownCase{SPI_FLASH, 12, false, COM_ERR_UNKNOWN_FLASH_SUBCOMMAND},
                      UnknownCase{VER_STATUS, 9, false, COM_ERR_UNKNOWN_VER_STATUS_SUBCOMMAND},
                      UnknownCase{TEST, 22, false, COM_ERR_UNKNOWN_TEST_SUBCOMMAND},
                      UnknownCase{USB_WIFI_MODE, 1, false, COM_ERR_UNKNOWN_USB_WIFI_SUBCOMMAND},
                      UnknownCase{MEASURE, 3, false, COM_ERR_UNKNOWN_MEASURE_SUBCOMMAND},
                      UnknownCase{AUTH, 13, false, COM_ERR_UNKNOWN_AUTH_SUBCOMMAND},
                      UnknownCase{POR, 2, false, COM_ERR_UNKNOWN_POR_SUBCOMMAND},
                      UnknownCase{PING, 8, false, COM_ERR_UNKNOWN_COMMAND}));

TEST_F(DeviceModelTest, SimulationCommandsAreRejectedWhenTurnedOff) {
    config.simulationCommands = false;
    // SetUp has already built a device with the former setting, so a new one is needed for the
    // change to count.
    rebuild();
    EXPECT_EQ(request(SIMULATION_SET, SIMULATE_DISCONNECT).header.commandId,
              Wire::UNKNOWN_COMMAND_ID);
    EXPECT_EQ(sink.disconnects, 0);
}

TEST_F(DeviceModelTest, RegistersReadBackWhatWasWritten) {
    // Sense: slice form, then the short form (slice 0, IC 0).
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_REG, {1, 2, 0x10, 0x00, 0xA5}), 0u);
    // The bytes are slice, IC, then the address low byte first; a write adds the value. The answer
    // has two bytes with the value in the first.
    EXPECT_EQ(request(SENSE, SENSE_READ_REG, {1, 2, 0x10, 0x00}).payload, (Bytes{0xA5, 0}));
    // The same slice and address on IC 1 still read zero, so the IC is part of the register's
    // address.
    EXPECT_EQ(request(SENSE, SENSE_READ_REG, {1, 1, 0x10, 0x00}).payload, (Bytes{0, 0}));
    // The short form drops slice and IC: address 0x0122 as 0x22, 0x01, then the value. Reading it
    // back in the long form at slice 0, IC 0 shows that both forms reach the same register.
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_REG, {0x22, 0x01, 0x5A, 0}), 0u);
    EXPECT_EQ(request(SENSE, SENSE_READ_REG, {0, 0, 0x22, 0x01}).payload, (Bytes{0x5A, 0}));
    // Stimulation registers are a file of their own.
    EXPECT_EQ(errorOf(STIM, STIM_WRITE_REG, {1, 0, 0x10, 0x00, 0x3C}), 0u);
    EXPECT_EQ(request(STIM, STIM_READ_REG, {1, 0, 0x10, 0x00}).payload, (Bytes{0x3C, 0}));
    // Same slice, IC and address as the stimulation write above, yet the sense side still reads
    // zero.
    EXPECT_EQ(request(SENSE, SENSE_READ_REG, {1, 0, 0x10, 0x00}).payload, (Bytes{0, 0}));
    EXPECT_EQ(model->senseRegisters().value(1, 2, 0x10), 0xA5);
}

TEST_F(DeviceModelTest, RefusesRegisterAddressesOutOfRange) {
    EXPECT_EQ(errorOf(SENSE, SENSE_READ_REG, {4, 0, 0, 0}), COM_ERR_SLICE_OUT_OF_RANGE);
    EXPECT_EQ(errorOf(SENSE, SENSE_READ_REG, {0, 4, 0, 0}), COM_ERR_IC_NUM_OUT_OF_RANGE);
    // The limit differs by kind: IC 1 is refused for stimulation, while sensing accepts IC 2 in
    // the test above.
    EXPECT_EQ(errorOf(STIM, STIM_WRITE_REG, {0, 1, 0, 0, 7}), COM_ERR_IC_NUM_OUT_OF_RANGE);
    // Three bytes lack the high byte of the address, which is answered as a parameter error and
    // not as a bad slice or IC.
    EXPECT_EQ(errorOf(SENSE, SENSE_READ_REG, {0, 0, 0}), COM_ERR_PARM_OUT_OF_RANGE);
}

TEST_F(DeviceModelTest, TestCommandsNeedTheMasterTestMode) {
    EXPECT_EQ(errorOf(TEST, TEST_LOCKOUT_BYPASS, u16(1)), COM_ERR_NO_MASTER_EN_FOR_TEST);
    EXPECT_EQ(errorOf(TEST, TEST_MASTER_EN, u16(1)), 0u);
    EXPECT_EQ(errorOf(TEST, TEST_LOCKOUT_BYPASS, u16(1)), 0u);
    EXPECT_EQ(status()[13] & 0x10, 0x10);
    // Only the master mode is switched off here; the bypass is not cleared by a command of its
    // own, so a clear byte 13 shows that it went along.
    EXPECT_EQ(errorOf(TEST, TEST_MASTER_EN, u16(0)), 0u);
    EXPECT_EQ(status()[12], 0);
    EXPECT_EQ(status()[13], 0);  // leaving test mode ends the bypass
}

TEST_F(DeviceModelTest, LockoutRefusesAllButTheExemptCommands) {
    // Without a payload this command turns the lockout on; with a payload of 0, as at the end of
    // the test, it turns it off.
    EXPECT_EQ(errorOf(SIMULATION_SET, SIMULATE_LOCKOUT), 0u);
    EXPECT_EQ(errorOf(STIM, STIM_READ_MODE), COM_ERR_NOT_AVAIL_DUE_TO_LOCKOUT);
    EXPECT_EQ(errorOf(SENSE, SENSE_READ_SENSE_CH_CFG), COM_ERR_NOT_AVAIL_DUE_TO_LOCKOUT);
    EXPECT_EQ(errorOf(VER_STATUS, VER_STATUS_VERSIONS), 0u);
    EXPECT_EQ(errorOf(PING, PING_ONLY), 0u);
    // The test-mode bypass lifts it.
    EXPECT_EQ(errorOf(TEST, TEST_MASTER_EN, u16(1)), 0u);
    // Both test commands have to be let through during a lockout, or the bypass could not be
    // reached from here.
    EXPECT_EQ(errorOf(TEST, TEST_LOCKOUT_BYPASS, u16(1)), 0u);
    EXPECT_EQ(errorOf(STIM, STIM_READ_MODE), 0u);
    EXPECT_EQ(errorOf(SIMULATION_SET, SIMULATE_LOCKOUT, {0}), 0u);
    EXPECT_FALSE(model->lockout());
}

TEST_F(DeviceModelTest, PowerOnResetAnswersThenForgetsTheVolatileState) {
    // Each request up to the flash write leaves a mark in a different part of the device, so that
    // the checks after the reset can tell what is lost from what is kept.
    request(TEST, TEST_MASTER_EN, u16(1));
    request(SENSE, SENSE_WRITE_REG, {0, 0, 1, 0, 9});
    request(STIM, STIM_WRITE_MODE, {3, 0, 0, 0});
    request(SPI_FLASH, SPI_FLASH_WRITE_ENABLE, u16(1));
    request(SPI_FLASH, SPI_FLASH_WRITE, cat({u32(0x1FF9), u32(0), u32(32), Bytes(32, 0x41)}));
    // Lets device time run on, so that a tic of 0 after the reset means it started again and not
    // that it never moved.
    clock.advance(Millis(700));
    const auto t = transact({{POR, POR_POR, {}}});
    ASSERT_EQ(t.messages.size(), 1u);
    EXPECT_FALSE(t.messages[0].header.isError());
    EXPECT_EQ(model->porCount(), 1);
    EXPECT_FALSE(model->testMode());
    EXPECT_EQ(model->senseRegisters().value(0, 0, 1), 0);
    EXPECT_EQ(model->stim().slot(0).mode, kestsim::WaveformMode::Off);
    EXPECT_FALSE(model->flash().writeEnabled());
    EXPECT_EQ(model->flash().item(0x1FF9), Bytes(32, 0x41));  // flash content survives
    EXPECT_EQ(model->tic(), 0u);                              // device time starts again
    // The link was never dropped, so it is the reset that makes the status block due again.
    EXPECT_TRUE(transact({{PING, PING_ONLY, {}}}).status.has_value());
    request(POR, POR_POWER_DOWN);
    // A power-down request counts as a reset too.
    EXPECT_EQ(model->porCount(), 2);
}

TEST_F(DeviceModelTest, SimulationDisconnectAndReconnectHappenAfterTheAnswer) {
    EXPECT_EQ(errorOf(SIMULATION_SET, SIMULATE_DISCONNECT), 0u);
    // The sink just counts the request and closes nothing, which is why the fixture can go on to
    // send the reconnect command. The single entry in `sent` is the answer to the disconnect
    // command.
    EXPECT_EQ(sink.disconnects, 1);
    EXPECT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(errorOf(SIMULATION_SET, SIMULATE_RECONNECT), 0u);
    EXPECT_EQ(sink.reconnects, 1);
}

TEST_F(DeviceModelTest, ReportsTheLinkInUsbAndWifiCommands) {
    // The fixture connects over TCP, so there is no USB link to change to. Once the device is
    // connected with `true`, the same command is refused because USB is already in use, and both
    // bits of 0x30 in status byte 0 are set.
    EXPECT_EQ(errorOf(USB_WIFI_MODE, USB_WIFI_GO2_USB), COM_ERR_USB_NOT_CONNECTED);
    EXPECT_EQ(status()[0] & 0x30, 0);
    model->onConnected(true);
    EXPECT_EQ(errorOf(USB_WIFI_MODE, USB_WIFI_GO2_USB), COM_ERR_ALREADY_USING_USB);
    EXPECT_EQ(status()[0] & 0x30, 0x30);
}

TEST_F(DeviceModelTest, KeepsEveryCommandReceived) {
    request(SENSE, SENSE_WRITE_REG, {0, 0, 1, 0, 9});
    // 5 ms between the commands must appear as 5 tics between their records, one tic per
    // millisecond.
    clock.advance(Millis(5));
    request(PING, PING_STIM_KEEP_ALIVE);
    const auto& log = model->commands().records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].mainId, SENSE);
    EXPECT_EQ(log[0].payload, (Bytes{0, 0, 1, 0, 9}));
    EXPECT_EQ(log[1].subId, PING_STIM_KEEP_ALIVE);
    // The message number runs on across transactions: each request is a transaction of its own,
    // and the second command still has number 1.
    EXPECT_EQ(log[1].seq, 1);
    EXPECT_EQ(log[1].tic - log[0].tic, 5u);
}
