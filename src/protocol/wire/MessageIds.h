/*
 * Names the numbers that select a device operation or report its failure, and declares the
 * functions that check them and turn them into text. A message is identified by a main id and a
 * sub id together; sub ids start again at 0 in each enumeration, so one means nothing alone.
 * COM_PROC holds a second set of names as plain integers, mostly written out as literals, so a
 * changed id has to be changed in both places. The device error codes come from a single macro
 * list that other code can expand again.
 */
#pragma once
// The message catalogue: main and sub message ids, the device's error codes
// and constants, and the special transaction sequence numbers. The wire layout
// they appear in is described in docs/protocol.md.

#include <cstdint>
#include <string>

namespace KestLib {

// Main message ids (the commandId of a message header).
enum MainMsgIDs : std::uint16_t {
    // These enums are unscoped, so their enumerators share the KestLib namespace and a new one
    // needs a name that none of the others uses. Main ids stay below 0x8000 because an error
    // response carries its main id with bit 15 set: an error answer to VER_STATUS (5) arrives as
    // 0x8005.
    PING = 0,
    STIM = 1,
    SENSE = 2,
    STREAM = 3,
    SPI_FLASH = 4,
    VER_STATUS = 5,
    // Has no sub-id enumeration of its own, unlike the main ids around it.
    EMERGENCY_STOP = 6,
    TEST = 7,
    USB_WIFI_MODE = 8,
    MEASURE = 9,
    AUTH = 10,
    POR = 11,
    // Lies outside the run from 0 to 11, so a range check against MAX_COMMAND alone would turn it
    // away; validateCommand admits 99 as a separate case.
    SIMULATION_SET = 99,
    // Neither in 0 to 11 nor 99, so validateCommand does not accept it.
    UNKNOWN_COMMAND = 3822,
    // The upper end of the contiguous run, not a message of its own. It shares the value 11 with
    // POR, so a switch can have a case for only one of the two. A main id added as 12 means
    // raising this as well.
    MAX_COMMAND = 11,
};

// Value 3 has no enumerator here; the only name for it is COM_PROC::COM_PING_SORREL_LED_SPIN.
enum PingSubMsgIDs : std::uint16_t {
    PING_ONLY = 0,
    PING_MS_TICK = 1,
    PING_RESET_MS_TICK = 2,
    PING_STIM_KEEP_ALIVE = 4,
    PING_RESET_KEEP_ALIVE = 4,
    PING_INACTIVITY_TMR_WR = 6,
    PING_INACTIVITY_TMR_RD = 7,
};

// Many requests come in two forms, one with the suffix _ON_MS. Usually that form is the plain id
// plus 1, as with STIM_CHANGE_AMP 10 and STIM_CHANGE_AMP_ON_MS 11, but not always: STIM_NOW is 6
// and STIM_NOW_ON_MS is 9. Use the names and do not compute one id from the other.
enum StimSubMsgIDs : std::uint16_t {
    STIM_READ_REG = 0,
    STIM_WRITE_REG = 1,
    STIM_WF_READ = 2,
    STIM_WF_WRITE = 3,
    STIM_ON_OFF_STRUCT_READ = 4,
    STIM_ON_OFF_STRUCT_WRITE = 5,
    STIM_NOW = 6,
    STIM_CLEAR_OOR = 7,
    STIM_ON_OFF_STRUCT_MS_WRITE = 8,
    STIM_NOW_ON_MS = 9,
    STIM_CHANGE_AMP = 10,
    STIM_CHANGE_AMP_ON_MS = 11,
    STIM_CHANGE_PW = 12,
    STIM_CHANGE_PW_ON_MS = 13,
    STIM_CHANGE_FREQ = 14,
    STIM_CHANGE_FREQ_ON_MS = 15,
    STIM_CHANGE_CS = 16,
    STIM_CHANGE_CS_ON_MS = 17,
    STIM_CH_AMP_PW_FREQ = 18,
    STIM_CH_AMP_PW_FREQ_ON_MS = 19,
    STIM_GET_PCER_HIST = 20,
    STIM_DW_LOAD_IMAGE = 21,
    STIM_DW_ON_OFF = 22,
    STIM_WRITE_MODE = 23,
    STIM_READ_MODE = 24,
    STIM_SYNCH_WFS = 25,
    // The value 26 is skipped. A table indexed by these ids needs an empty place there, and a loop
    // from 0 to MAX_SUBCOMMAND meets one number without a name.
    STIM_CHANGE_DW_AMP = 27,
    STIM_CHANGE_DW_AMP_ON_MS = 28,
    STIM_CHANGE_DW_FREQ = 29,
    STIM_CHANGE_DW_FREQ_ON_MS = 30,
    STIM_CHANGE_DW_GAP = 31,
    STIM_CHANGE_DW_GAP_ON_MS = 32,
    // The timed form of STIM_DW_ON_OFF (22), eleven above it and not next to it like its
    // neighbours here.
    STIM_DW_ON_OFF_ON_MS = 33,
    STIM_CHANGE_DW_PC = 34,
    STIM_CHANGE_DW_PC_ON_MS = 35,
    STIM_PEND_TARDY_MARGIN_WR = 36,
    STIM_PEND_TARDY_MARGIN_RD = 37,
    // Marks the highest stimulation sub id and equals STIM_PEND_TARDY_MARGIN_RD. It is also the
    // upper limit that validateSubCommand applies under whatever main id, so raising it for a new
    // stimulation request means looking at that check too.
    MAX_SUBCOMMAND = 37,
};

// Up to 7, each read id is even and its write id is the next odd number: 2 reads the channel
// configuration and 3 writes it.
enum SenseSubMsgIDs : std::uint16_t {
    SENSE_READ_REG = 0,
    SENSE_WRITE_REG = 1,
    SENSE_READ_SENSE_CH_CFG = 2,
    SENSE_WRITE_SENSE_CH_CFG = 3,
    SENSE_READ_SENSE_MUX_CFG = 4,
    SENSE_WRITE_SENSE_MUX_CFG = 5,
    SENSE_READ_SENSE_BLANK_VAL = 6,
    SENSE_WRITE_SENSE_BLANK_VAL = 7,
    // From here the pairing changes: the three writes come first and each read is its write plus
    // 3, so SENSE_WRITE_INPUT_LPF 8 belongs to SENSE_READ_INPUT_LPF 11.
    SENSE_WRITE_INPUT_LPF = 8,
    SENSE_WRITE_OUTPUT_LPF = 9,
    SENSE_WRITE_HPF = 10,
    SENSE_READ_INPUT_LPF = 11,
    SENSE_READ_OUTPUT_LPF = 12,
    SENSE_READ_HPF = 13,
};

enum StreamSubMsgIDs : std::uint16_t {
    STREAM_START = 0,
    STREAM_STOP = 1,
    STREAM_SINGLE_FRAME = 2,
    STREAM_READ_DROPPED_PKT_CNT = 3,
};

// Reading and writing the trims are not neighbours: the write is 5 and the read is 9.
enum SpiFlashSubMsgIDs : std::uint16_t {
    SPI_FLASH_WRITE_ENABLE = 0,
    SPI_FLASH_ERASE_SUBSECTOR = 1,
    SPI_FLASH_ERASE_SECTOR = 2,
    SPI_FLASH_READ = 3,
    SPI_FLASH_WRITE = 4,
    SPI_FLASH_WRITE_TRIMS = 5,
    SPI_FLASH_CALL_TRIM_INIT = 6,
    SPI_FLASH_ISP_AUTHENTICATE = 7,
    SPI_FLASH_ISP_PROGRAM = 8,
    SPI_FLASH_READ_TRIMS = 9,
    SPI_FLASH_CLEAR_FAULT = 10,
    SPI_FLASH_READ_FAULT = 11,
};

// The third value, VER_STATUS_PROTOCOL_VER, has no COM_ name in COM_PROC, so code that needs it
// must use this enum.
enum VerStatusSubMsgIDs : std::uint16_t {
    VER_STATUS_VERSIONS = 0,
    VER_STATUS_IC_STATUS = 1,
    VER_STATUS_PROTOCOL_VER = 2,
};

// Runs from 0 to 21 without a gap. The keep-alive factor pair has the write (13) before the read
// (14), the reverse of the register pairs in the sense and stimulation enums.
enum TestSubMsgIDs : std::uint16_t {
    TEST_MASTER_EN = 0,
    TEST_SRAM = 1,
    TEST_FW_CANNED_DATA = 2,
    TEST_MEPS_CANNED_DATA = 3,
    TEST_LOCKOUT_BYPASS = 4,
    TEST_CAUSE_APP_FAULT = 5,
    TEST_LED_LOW_BAT = 6,
    TEST_DISABLE_LED_LOW_BAT = 7,
    TEST_LED_DEAD_BAT = 8,
    TEST_RESET_ICS = 9,
    TEST_DISABLE_JUMP_AND_BUMP = 10,
    TEST_WIFI_PARAMS = 11,
    TEST_EN_STIM_KEEP_ALIVE = 12,
    TEST_STIM_KEEP_ALIVE_FAC_WRITE = 13,
    TEST_STIM_KEEP_ALIVE_FAC_READ = 14,
    TEST_WIFI_RAW_START = 15,
    TEST_WIFI_RAW_CONFIG = 16,
    TEST_WIFI_RAW_STOP = 17,
    TEST_TASK_STACK_INFO = 18,
    TEST_WRITE_ACTIVITY_TIME = 19,
    TEST_UNLOCK_OTF_PW = 20,
    TEST_WATCHDOG_BITE = 21,
};

// The single value 0 is also PING_ONLY and STIM_READ_REG; only the main id USB_WIFI_MODE tells
// them apart.
enum UsbWifiModeSubMsgIDs : std::uint16_t {
    USB_WIFI_GO2_USB = 0,
};

enum MeasureSubMsgIDs : std::uint16_t {
    MEASURE_BATT = 0,
    MEASURE_READ_LAST_BATT = 1,
    MEASURE_SET_BATT_TIMEOUT = 2,
};

// AUTH_WRITE_API_CERT (4) and AUTH_API_CERT (5) are two different requests, as are the three
// certificate writes 4, 8 and 9; the names are close enough to mix up.
enum AuthSubMsgIDs : std::uint16_t {
    AUTH_SET_TIME = 0,
    AUTH_GET_TIME = 1,
    AUTH_GET_FW_HASH = 2,
    AUTH_GET_ENS_CERT = 3,
    AUTH_WRITE_API_CERT = 4,
    AUTH_API_CERT = 5,
    AUTH_GET_CHALLENGE = 6,
    AUTH_ANSWER_CHALLENGE = 7,
    AUTH_WRITE_KEST_CERT = 8,
    AUTH_WRITE_ENS_CERT = 9,
    AUTH_INIT_CERT_FLASH = 10,
    AUTH_SET_USAGE_LEVEL = 11,
    AUTH_MODE_ON = 12,
};

// Although these values exist, Messages::isValidSubCommandId answers false for them, so POR
// messages do not pass that check.
enum PorSubMsgIDs : std::uint16_t {
    POR_POR = 0,
    POR_POWER_DOWN = 1,
};

// The values are sparse: 0, 1, 10 and 100. SIMULATE_LOCKOUT lies above 37 and so falls outside the
// range of validateSubCommand. COM_PROC has no names for this group.
enum SimulationSubMsgIDs : std::uint16_t {
    SIMULATE_DISCONNECT = 0,
    SIMULATE_RECONNECT = 1,
    SIMULATE_ENS_DATA_FROM_FILE = 10,
    SIMULATE_LOCKOUT = 100,
};

// Special transaction sequence numbers.
enum SpecialMsgIDs : std::uint16_t {
    // The special numbers sit at the top of the 16-bit range, where 0xFFFB has no name. An
    // ordinary transaction given one of these numbers could not be told from the special case.
    COM_MAX_TR_SEQUENCE = 0xFFF9,  // carried by a Transaction until it is numbered
    STREAM_UPLINK_SEQ = 0xFFFA,    // the ENS's stream uplink
    COM_PCER_TR_SEQ = 0xFFFC,      // reports of executed pended stimulation commands
};
// Gives the enumerator a COM_ name in KestLib itself, with the plain integer type in place of the
// enum type. COM_PROC declares a constant of the same name.
inline constexpr std::uint16_t COM_STREAM_UPLINK_SEQ = STREAM_UPLINK_SEQ;

// Device constants (COM_PROC): ids under their COM_ names, error codes and sizes.
namespace COM_PROC {
// Main ids as plain uint16_t constants, for 0 to 11 only: SIMULATION_SET and UNKNOWN_COMMAND have
// no counterpart here. Without an enum type per main id, nothing but the prefix shows which main
// id a sub id below belongs to.
inline constexpr std::uint16_t COM_PING = 0;
inline constexpr std::uint16_t COM_STIM = 1;
inline constexpr std::uint16_t COM_SENSE = 2;
inline constexpr std::uint16_t COM_STREAM = 3;
inline constexpr std::uint16_t COM_SPI_FLASH = 4;
inline constexpr std::uint16_t COM_VER_STATUS = 5;
inline constexpr std::uint16_t COM_EMERGENCY_STOP = 6;
inline constexpr std::uint16_t COM_TEST = 7;
inline constexpr std::uint16_t COM_USB_WIFI_MODE = 8;
inline constexpr std::uint16_t COM_MEASURE = 9;
inline constexpr std::uint16_t COM_AUTH = 10;
inline constexpr std::uint16_t COM_POR = 11;
// Sub ids start here, grouped by main id in the order of the enums above, and each group begins
// again at 0.
inline constexpr std::uint16_t COM_PING_ONLY = 0;
inline constexpr std::uint16_t COM_PING_MS_TICK = 1;
inline constexpr std::uint16_t COM_PING_RESET_MS_TICK = 2;
inline constexpr std::uint16_t COM_PING_STIM_KEEP_ALIVE = 4;
inline constexpr std::uint16_t COM_PING_RESET_KEEP_ALIVE = 5;
inline constexpr std::uint16_t COM_PING_INACTIVITY_TMR_WR = 6;
inline constexpr std::uint16_t COM_PING_INACTIVITY_TMR_RD = 7;
inline constexpr std::uint16_t COM_STIM_READ_REG = 0;
inline constexpr std::uint16_t COM_STIM_WRITE_REG = 1;
inline constexpr std::uint16_t COM_STIM_WF_READ = 2;
inline constexpr std::uint16_t COM_STIM_WF_WRITE = 3;
inline constexpr std::uint16_t COM_STIM_ON_OFF_STRUCT_READ = 4;
inline constexpr std::uint16_t COM_STIM_ON_OFF_STRUCT_WRITE = 5;
inline constexpr std::uint16_t COM_STIM_NOW = 6;
inline constexpr std::uint16_t COM_STIM_CLEAR_OOR = 7;
inline constexpr std::uint16_t COM_STIM_ON_OFF_STRUCT_MS_WRITE = 8;
inline constexpr std::uint16_t COM_STIM_NOW_ON_MS = 9;
inline constexpr std::uint16_t COM_STIM_CHANGE_AMP = 10;
inline constexpr std::uint16_t COM_STIM_CHANGE_AMP_ON_MS = 11;
inline constexpr std::uint16_t COM_STIM_CHANGE_PW = 12;
inline constexpr std::uint16_t COM_STIM_CHANGE_PW_ON_MS = 13;
inline constexpr std::uint16_t COM_STIM_CHANGE_FREQ = 14;
inline constexpr std::uint16_t COM_STIM_CHANGE_FREQ_ON_MS = 15;
inline constexpr std::uint16_t COM_STIM_CHANGE_CS = 16;
inline constexpr std::uint16_t COM_STIM_CHANGE_CS_ON_MS = 17;
inline constexpr std::uint16_t COM_STIM_CH_AMP_PW_FREQ = 18;
inline constexpr std::uint16_t COM_STIM_CH_AMP_PW_FREQ_ON_MS = 19;
inline constexpr std::uint16_t COM_STIM_GET_PCER_HIST = 20;
inline constexpr std::uint16_t COM_STIM_DW_LOAD_IMAGE = 21;
inline constexpr std::uint16_t COM_STIM_DW_ON_OFF = 22;
inline constexpr std::uint16_t COM_STIM_WRITE_MODE = 23;
inline constexpr std::uint16_t COM_STIM_READ_MODE = 24;
inline constexpr std::uint16_t COM_STIM_SYNCH_WFS = 25;
// Continues at 27 after 25, with the same gap as StimSubMsgIDs.
inline constexpr std::uint16_t COM_STIM_CHANGE_DW_AMP = 27;
inline constexpr std::uint16_t COM_STIM_CHANGE_DW_AMP_ON_MS = 28;
inline constexpr std::uint16_t COM_STIM_CHANGE_DW_FREQ = 29;
inline constexpr std::uint16_t COM_STIM_CHANGE_DW_FREQ_ON_MS = 30;
inline constexpr std::uint16_t COM_STIM_CHANGE_DW_GAP = 31;
inline constexpr std::uint16_t COM_STIM_CHANGE_DW_GAP_ON_MS = 32;
inline constexpr std::uint16_t COM_STIM_DW_ON_OFF_ON_MS = 33;
inline constexpr std::uint16_t COM_STIM_CHANGE_DW_PC = 34;
inline constexpr std::uint16_t COM_STIM_CHANGE_DW_PC_ON_MS = 35;
inline constexpr std::uint16_t COM_STIM_PEND_TARDY_MARGIN_WR = 36;
inline constexpr std::uint16_t COM_STIM_PEND_TARDY_MARGIN_RD = 37;
inline constexpr std::uint16_t COM_SENSE_READ_REG = 0;
inline constexpr std::uint16_t COM_SENSE_WRITE_REG = 1;
inline constexpr std::uint16_t COM_SENSE_READ_SENSE_CH_CFG = 2;
inline constexpr std::uint16_t COM_SENSE_WRITE_SENSE_CH_CFG = 3;
inline constexpr std::uint16_t COM_SENSE_READ_SENSE_MUX_CFG = 4;
inline constexpr std::uint16_t COM_SENSE_WRITE_SENSE_MUX_CFG = 5;
inline constexpr std::uint16_t COM_SENSE_READ_SENSE_BLANK_VAL = 6;
inline constexpr std::uint16_t COM_SENSE_WRITE_SENSE_BLANK_VAL = 7;
inline constexpr std::uint16_t COM_SENSE_WRITE_INPUT_LPF = 8;
inline constexpr std::uint16_t COM_SENSE_WRITE_OUTPUT_LPF = 9;
inline constexpr std::uint16_t COM_SENSE_WRITE_HPF = 10;
inline constexpr std::uint16_t COM_SENSE_READ_INPUT_LPF = 11;
inline constexpr std::uint16_t COM_SENSE_READ_OUTPUT_LPF = 12;
inline constexpr std::uint16_t COM_SENSE_READ_HPF = 13;
inline constexpr std::uint16_t COM_STREAM_START = 0;
inline constexpr std::uint16_t COM_STREAM_STOP = 1;
inline constexpr std::uint16_t COM_STREAM_SINGLE_FRAME = 2;
inline constexpr std::uint16_t COM_STREAM_READ_DROPPED_PKT_CNT = 3;
inline constexpr std::uint16_t COM_SPI_FLASH_WRITE_ENABLE = 0;
inline constexpr std::uint16_t COM_SPI_FLASH_ERASE_SUBSECTOR = 1;
inline constexpr std::uint16_t COM_SPI_FLASH_ERASE_SECTOR = 2;
inline constexpr std::uint16_t COM_SPI_FLASH_READ = 3;
inline constexpr std::uint16_t COM_SPI_FLASH_WRITE = 4;
inline constexpr std::uint16_t COM_SPI_FLASH_WRITE_TRIMS = 5;
inline constexpr std::uint16_t COM_SPI_FLASH_CALL_TRIM_INIT = 6;
inline constexpr std::uint16_t COM_SPI_FLASH_ISP_AUTHENTICATE = 7;
inline constexpr std::uint16_t COM_SPI_FLASH_ISP_PROGRAM = 8;
inline constexpr std::uint16_t COM_SPI_FLASH_READ_TRIMS = 9;
inline constexpr std::uint16_t COM_SPI_FLASH_CLEAR_FAULT = 10;
inline constexpr std::uint16_t COM_SPI_FLASH_READ_FAULT = 11;
inline constexpr std::uint16_t COM_VER_STATUS_VERSIONS = 0;
inline constexpr std::uint16_t COM_VER_STATUS_IC_STATUS = 1;
inline constexpr std::uint16_t COM_TEST_MASTER_EN = 0;
inline constexpr std::uint16_t COM_TEST_SRAM = 1;
inline constexpr std::uint16_t COM_TEST_FW_CANNED_DATA = 2;
inline constexpr std::uint16_t COM_TEST_MEPS_CANNED_DATA = 3;
inline constexpr std::uint16_t COM_TEST_LOCKOUT_BYPASS = 4;
inline constexpr std::uint16_t COM_TEST_CAUSE_APP_FAULT = 5;
inline constexpr std::uint16_t COM_TEST_LED_LOW_BAT = 6;
inline constexpr std::uint16_t COM_TEST_DISABLE_LED_LOW_BAT = 7;
inline constexpr std::uint16_t COM_TEST_LED_DEAD_BAT = 8;
inline constexpr std::uint16_t COM_TEST_RESET_ICS = 9;
inline constexpr std::uint16_t COM_TEST_DISABLE_JUMP_AND_BUMP = 10;
inline constexpr std::uint16_t COM_TEST_WIFI_PARAMS = 11;
inline constexpr std::uint16_t COM_TEST_EN_STIM_KEEP_ALIVE = 12;
inline constexpr std::uint16_t COM_TEST_STIM_KEEP_ALIVE_FAC_WRITE = 13;
inline constexpr std::uint16_t COM_TEST_STIM_KEEP_ALIVE_FAC_READ = 14;
inline constexpr std::uint16_t COM_TEST_WIFI_RAW_START = 15;
inline constexpr std::uint16_t COM_TEST_WIFI_RAW_CONFIG = 16;
inline constexpr std::uint16_t COM_TEST_WIFI_RAW_STOP = 17;
inline constexpr std::uint16_t COM_TEST_TASK_STACK_INFO = 18;
inline constexpr std::uint16_t COM_TEST_WRITE_ACTIVITY_TIME = 19;
inline constexpr std::uint16_t COM_TEST_UNLOCK_OTF_PW = 20;
inline constexpr std::uint16_t COM_TEST_WATCHDOG_BITE = 21;
// A group of one. COM_EMERGENCY_STOP has no group at all.
inline constexpr std::uint16_t COM_USB_WIFI_GO2_USB = 0;
inline constexpr std::uint16_t COM_MEASURE_BATT = 0;
inline constexpr std::uint16_t COM_MEASURE_READ_LAST_BATT = 1;
inline constexpr std::uint16_t COM_MEASURE_SET_BATT_TIMEOUT = 2;
inline constexpr std::uint16_t COM_AUTH_SET_TIME = 0;
inline constexpr std::uint16_t COM_AUTH_GET_TIME = 1;
inline constexpr std::uint16_t COM_AUTH_GET_FW_HASH = 2;
inline constexpr std::uint16_t COM_AUTH_GET_ENS_CERT = 3;
inline constexpr std::uint16_t COM_AUTH_WRITE_API_CERT = 4;
inline constexpr std::uint16_t COM_AUTH_API_CERT = 5;
inline constexpr std::uint16_t COM_AUTH_GET_CHALLENGE = 6;
inline constexpr std::uint16_t COM_AUTH_ANSWER_CHALLENGE = 7;
inline constexpr std::uint16_t COM_AUTH_WRITE_KEST_CERT = 8;
inline constexpr std::uint16_t COM_AUTH_WRITE_ENS_CERT = 9;
inline constexpr std::uint16_t COM_AUTH_INIT_CERT_FLASH = 10;
inline constexpr std::uint16_t COM_AUTH_SET_USAGE_LEVEL = 11;
inline constexpr std::uint16_t COM_AUTH_MODE_ON = 12;
inline constexpr std::uint16_t COM_POR_POR = 0;
inline constexpr std::uint16_t COM_POR_POWER_DOWN = 1;
// Belongs with the ping sub ids further up, where 3 is missing.
inline constexpr std::uint16_t COM_PING_SORREL_LED_SPIN = 3;
inline constexpr std::uint16_t COM_TR_ID = 0x3AFF;
// The special transaction sequence numbers under their device names.
inline constexpr std::uint16_t COM_MAX_TR_SEQUENCE = KestLib::COM_MAX_TR_SEQUENCE;
// Initialised from the enumerator and not from a literal, so these special numbers cannot drift
// apart from SpecialMsgIDs as the ids above could.
inline constexpr std::uint16_t COM_STREAM_UPLINK_SEQ = KestLib::STREAM_UPLINK_SEQ;
// The KestLib:: qualifier is required. A constant is in scope within its own initialiser, so the
// bare name would refer to the constant being defined. Because the same names exist in both
// namespaces, code that opens both with using-directives has to qualify them.
inline constexpr std::uint16_t COM_PCER_TR_SEQ = KestLib::COM_PCER_TR_SEQ;
inline constexpr std::uint16_t COM_TR_ERR_CODE = 0x3BEE;
// Not a value of MainMsgIDs, so tables built over the main ids have no entry for it.
inline constexpr std::uint16_t COM_STREAM_MESSAGE_ID = 0x2AFF;
// The device's error codes: KEST_DEVICE_ERROR_CODES(X) calls X(name, value) for
// each, value as a 32-bit unsigned constant. The one list of them: the constants
// below, the names of deviceErrorName and kest_result_name, and the Python
// package's names (python/tools/gen_codes.py) all come from it.
#define KEST_DEVICE_ERROR_CODES(X)                        \
    X(COM_ERR_BAD_TRANSACTION_CODE, 0xFFEEEE01u)          \
    X(COM_ERR_INVALID_TRANSACTION_LEN, 0xFFEEEE02u)       \
    X(COM_ERR_UNKNOWN_COMMAND, 0xFEEEEE00u)               \
    X(COM_ERR_UNKNOWN_STIM_SUBCOMMAND, 0xFEEEEE01u)       \
    X(COM_ERR_UNKNOWN_SENSE_SUBCOMMAND, 0xFEEEEE02u)      \
    X(COM_ERR_UNKNOWN_STREAMING_SUBCOMMAND, 0xFEEEEE04u)  \
    X(COM_ERR_UNKNOWN_FLASH_SUBCOMMAND, 0xFEEEEE05u)      \
    X(COM_ERR_UNKNOWN_TEST_SUBCOMMAND, 0xFEEEEE06u)       \
    X(COM_ERR_UNKNOWN_USB_WIFI_SUBCOMMAND, 0xFEEEEE07u)   \
    X(COM_ERR_WF_NUM_OOR, 0xFEEEEE08u)                    \
    X(COM_ERR_UNKNOWN_VER_STATUS_SUBCOMMAND, 0xFEEEEE09u) \
    X(COM_ERR_COMMAND_NOT_AVAIL_RUN_MODE, 0xFEEEEE0Au)    \
    X(COM_ERR_SENSE_CH_CFG_TOO_BIG_2_FIT, 0xFEEEEE0Bu)    \
    X(COM_ERR_ALREADY_IN_RUNMODE, 0xFEEEEE0Cu)            \
    X(COM_ERR_ALREADY_IN_PROGMODE, 0xFEEEEE0Du)           \
    X(COM_ERR_COMMAND_PENDING_BUF_OVERFLOW, 0xFEEEEE0Eu)  \
    X(COM_ERR_COMMAND_PENDING_NO_MS, 0xFEEEEE0Fu)         \
    X(COM_ERR_COMMAND_PENDING_TARDY_MS, 0xFEEEEE10u)      \
    X(COM_ERR_CS_CHANGE_OOR, 0xFEEEEE12u)                 \
    X(COM_ERR_SN_NOT_EN_ERR, 0xFEEEEE13u)                 \
    X(COM_ERR_DW_IMAGE_2_BIG, 0xFEEEEE14u)                \
    X(COM_ERR_DW_NUM_OOR, 0xFEEEEE15u)                    \
    X(COM_ERR_NO_MASTER_EN_FOR_TEST, 0xFEEEEE16u)         \
    X(COM_ERR_USB_NOT_CONNECTED, 0xFEEEEE17u)             \
    X(COM_ERR_ALREADY_USING_USB, 0xFEEEEE18u)             \
    X(COM_ERR_COMMAND_NOT_AVAIL_PROG_MODE, 0xFEEEEE19u)   \
    X(COM_ERR_PENDING_TOO_LONG, 0xFEEEEE1Au)              \
    X(COM_ERR_STIM_ON_OFF_OOR, 0xFEEEEE1Bu)               \
    X(COM_ERR_NOT_AVAIL_DUE_TO_LOCKOUT, 0xFEEEEE1Cu)      \
    X(COM_ERR_WF_BUSY, 0xFEEEEE1Du)                       \
    X(COM_ERR_WF_NOT_IN_SS_MODE, 0xFEEEEE1Eu)             \
    X(COM_ERR_SLICE_OUT_OF_RANGE, 0xFEEEEE1Fu)            \
    X(COM_ERR_IC_NUM_OUT_OF_RANGE, 0xFEEEEE20u)           \
    X(COM_ERR_ADDR_OUT_OF_RANGE, 0xFEEEEE21u)             \
    X(COM_ERR_WF_NOT_IN_DW_MODE, 0xFEEEEE22u)             \
    X(COM_ERR_DW_NOT_SET_UP, 0xFEEEEE23u)                 \
    X(COM_ERR_CANT_ZERO_PW, 0xFEEEEE24u)                  \
    X(COM_ERR_DW_TYPE_NOT_SUPPORTED, 0xFEEEEE25u)         \
    X(COM_ERR_DW_SEGMENT_NUM_MUST_BE_EVEN, 0xFEEEEE26u)   \
    X(COM_ERR_NOT_AVAIL_IN_DW_MODE, 0xFEEEEE27u)          \
    X(COM_ERR_NOT_AVAIL_FOR_MULTI_SEG, 0xFEEEEE28u)       \
    X(COM_ERR_CMD_NOT_AVAIL_PEND, 0xFEEEEE29u)            \
    X(COM_ERR_CANT_ZERO_FREQ_IN_DW_MODE, 0xFEEEEE2Au)     \
    X(COM_ERR_MIN_DW_MODE_PC_IS_1, 0xFEEEEE2Bu)           \
    X(COM_ERR_MAX_DW_MODE_PC_IS_511, 0xFEEEEE2Cu)         \
    X(COM_ERR_PCER_OOR, 0xFEEEEE2Du)                      \
    X(COM_ERR_MEASURE_TIMEOUT, 0xFEEEEE2Eu)               \
    X(COM_ERR_PARM_OUT_OF_RANGE, 0xFEEEEE80u)             \
    X(COM_ERR_NO_TABLE_NO_BATT_MEASURE, 0xFEEEEE82u)      \
    X(COM_ERR_WF_DISABLED, 0xFEEEEE84u)                   \
    X(COM_ERR_NOT_AVAIL_J_AND_B_LOCKOUT, 0xFEEEEE85u)     \
    X(COM_ERR_NO_STREAM_ZERO_CH_CONFIG, 0xFEEEEE86u)      \
    X(COM_ERR_STIM_ON_OFF_AM_OOR, 0xFEEEEE87u)            \
    X(COM_ERR_STIM_ON_NO_MASK, 0xFEEEEE88u)               \
    X(COM_ERR_FLASH_WRITE_EN_NOT_SET, 0xFEEEEF00u)        \
    X(COM_ERR_FLASH_ERASE_SS_FAILED, 0xFEEEEF01u)         \
    X(COM_ERR_FLASH_ERASE_SEC_FAILED, 0xFEEEEF02u)        \
    X(COM_ERR_FLASH_RD_FAILED, 0xFEEEEF03u)               \
    X(COM_ERR_FLASH_WR_FAILED, 0xFEEEEF04u)               \
    X(COM_ERR_FLASH_TRIM_CRC_ERR, 0xFEEEEF05u)            \
    X(COM_ERR_TRIM_TABLE_LENGTH_ERROR, 0xFEEEEF06u)       \
    X(COM_ERR_TRIM_TABLE_VER_ERROR, 0xFEEEEF07u)          \
    X(COM_ERR_FLASH_INIT_FAILED, 0xFEEEEF08u)             \
    X(COM_ERR_KEST_CERT_USB_ONLY, 0xFEEEEF09u)            \
    X(COM_ERR_AUTH_CHALLENGE, 0xFEEEEF0Au)                \
    X(COM_ERR_FILE_OPEN, 0xFEEEEF0Cu)                     \
    X(COM_ERR_FILE_SIZE, 0xFEEEEF0Du)                     \
    X(COM_ERR_FILE_READ, 0xFEEEEF0Eu)                     \
    X(COM_ERR_FILE_WRITE, 0xFEEEEF0Fu)                    \
    X(COM_ERR_API_CERT_FAIL, 0xFEEEEF10u)                 \
    X(COM_ERR_NOT_AVAIL_DURING_SRAM_TOGGLE, 0xFEEEEF20u)  \
    X(COM_ERR_STIM_KEEP_ALIVE_EXIPRED, 0xFEEEEF21u)       \
    X(COM_ERR_STIM_KEEP_ALIVE_FAC_OOR, 0xFEEEEF22u)       \
    X(COM_ERR_STIM_KEEP_ALIVE_NO_FAIL, 0xFEEEEF23u)       \
    X(COM_ERR_STACK_NUMBER_OOR, 0xFEEEEF24u)              \
    X(COM_ERR_COMMAND_RETIRED, 0xFEEEEF25u)               \
    X(COM_ERR_PENDING_TARDY_MARGIN_OOR, 0xFEEEEF26u)      \
    X(COM_ERR_CMD_NOT_AVAIL_LOW_BATT, 0xFEEEEF27u)        \
    X(COM_ERR_STACK_NULL, 0xFEEEEF28u)                    \
    X(COM_ERR_NO_STIM_ON_KAF, 0xFEEEEF29u)                \
    X(COM_ERR_CANT_CHANGE_KA_WHEN_EN, 0xFEEEEF2Au)        \
    X(COM_ERR_AUTH_MODE_OFF, 0xFEEEEF2Bu)                 \
    X(COM_ERR_UNKNOWN_MEASURE_SUBCOMMAND, 0xFEEEE008u)    \
    X(COM_ERR_UNKNOWN_AUTH_SUBCOMMAND, 0xFEEEE009u)       \
    X(COM_ERR_UNKNOWN_POR_SUBCOMMAND, 0xFEEEE00Au)
// Turns a list entry into a definition, for example COM_ERR_WF_BUSY into a uint32_t constant of
// 0xFEEEEE1D. The semicolon is part of the macro, which is why the expansion below has none. In
// the list, each entry but the last needs its trailing backslash, and a // comment there would
// swallow the entries after it.
#define KEST_DEVICE_ERROR_CONSTANT_(name, value) inline constexpr std::uint32_t name = value;
// Expands inside COM_PROC, so the constants live in this namespace, while the list macro itself
// ignores namespaces and stays defined for other users. The listed codes have bit 31 set: held in
// an int, COM_ERR_WF_BUSY reads as -17895907. None of them becomes one of the small codes -1 to -4
// that TransactionSequence uses. COM_ERR_ISP_ERR_BASE is declared by hand below and is not part of
// the list.
KEST_DEVICE_ERROR_CODES(KEST_DEVICE_ERROR_CONSTANT_)
#undef KEST_DEVICE_ERROR_CONSTANT_
inline constexpr std::uint32_t COM_ERR_ISP_ERR_BASE = 0xFEEE0000;
// Bit 31 alone, which leaves the lower 31 bits, up to 2147483647, for a value that shares the word
// with the flag.
inline constexpr std::uint32_t COM_PEND_DELTA_FLAG_MASK = 0x80000000;
inline constexpr std::uint32_t COM_MAX_PENDING_TARDY_MARGIN = 2000;
inline constexpr std::uint32_t COM_DEFAULT_PENDING_TARDY_MARGIN = 0;
// Repeated as END_MAX_COMMANDS in BufferSizeSet, under a slightly different name.
inline constexpr std::uint32_t COM_PEND_MAX_COMMANDS = 32;
inline constexpr std::uint32_t COM_PEND_EXECUTION_HIST_LEN = 32;
inline constexpr std::uint32_t COM_PCER_PAYLOAD_LEN = 8;
inline constexpr std::uint32_t COM_PEND_DATA_BUF_SIZE = 68;
inline constexpr std::uint32_t COM_DATA_BUF_SIZE = 1024;
// 256 bytes more than COM_DATA_BUF_SIZE, so a buffer sized for one is not enough for the other.
inline constexpr std::uint32_t COM_CMD_RESPONSE_BUF_SIZE = 1280;
inline constexpr std::uint32_t COM_CERT_FILE_CHUNK_SIZE = 512;
inline constexpr std::uint32_t COM_USAGE_LEVEL_MSG_SIZE = 34;
inline constexpr std::uint32_t COM_eNVM_BASE_ADDR = 0x60000000;
// 393216 bytes, or 384 KiB.
inline constexpr std::uint32_t COM_FW_IMAGE_HASH_SIZE = 0x60000;
// The last 4-byte aligned address of a 32-bit address space; adding 4 in uint32_t wraps to 0.
inline constexpr std::uint32_t COM_TEST_CLUNK_ADDR = 0xFFFFFFFC;
// COM_POR_CODE, COM_POR_POWER_DOWN_CODE and COM_WATCHDOG_BYTE_CODE guard device
// operations the library never requests; their values are the device's and are
// not declared here.
}  // namespace COM_PROC

// The same five sizes as the COM_ constants in COM_PROC, written again as literals. Nothing ties
// the two sets together, so a size changed here must be changed there too.
enum BufferSizeSet : std::uint32_t {
    DATA_BUF_SIZE = 1024,
    CMD_RESPONSE_BUF_SIZE = 1280,
    PEND_DATA_BUF_SIZE = 68,
    END_MAX_COMMANDS = 32,
    CERT_FILE_CHUNK_SIZE = 512,
};

namespace Messages {
// True when subCommandId is a value of commandId's sub-id enumeration (never
// for POR or an unknown main id).
bool isValidSubCommandId(std::uint16_t commandId, std::uint16_t subCommandId);
// True for a value of MainMsgIDs.
bool isMainMsgId(std::uint16_t commandId);
}  // namespace Messages

// Id checks of the command manager (commands of interest): main ids 0 to 11 and
// 99; sub ids 0 to 37 whatever the main id.
bool validateCommand(int commandId);
// Looser than Messages::isValidSubCommandId, since the main id does not narrow the range:
// VER_STATUS with 37 passes here although its enumeration ends at 2. The parameters are int, so a
// negative number reaches the check as it is and is not wrapped into the 16-bit range first.
bool validateSubCommand(int commandId, int subCommandId);

// Enumeration names of ids for log and view texts ("VER_STATUS", "VER_STATUS_VERSIONS").
// A main id without a name (error bit set, unknown) gives its decimal value; so
// does a sub id without a name.
std::string mainIdName(std::uint16_t commandId);
// Needs the main id because the numbers overlap: 1 is PING_MS_TICK under PING and STIM_WRITE_REG
// under STIM. The id of an error response has to have bit 15 cleared first if a name is wanted;
// 0x8005 passed to mainIdName gives "32773", while 5 gives "VER_STATUS".
std::string subIdName(std::uint16_t commandId, std::uint16_t subCommandId);
// The device error code's name ("COM_ERR_WF_BUSY"), or "" for an unknown code.
const char* deviceErrorName(std::uint32_t code);

}  // namespace KestLib
