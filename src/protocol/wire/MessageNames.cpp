/*
 * Translates numeric command, subcommand and device error codes into text and checks whether
 * command and subcommand ids are known. The data sits in constant tables: kMains maps a main id to
 * its name and to a table of subcommand rows, while kErrors is a separate flat list. The lookups
 * in the Messages namespace and the two id naming functions go through findMain, then scan the
 * subcommand rows of the entry it returns. The two validate functions use fixed numeric ranges
 * instead and never read the tables, so a new command may need changes in both places. Nothing
 * here is modified at run time, so calls can come in any order.
 */
#include "protocol/wire/MessageIds.h"

#include <array>
#include <string_view>
#include <utility>

namespace KestLib {
namespace {

// One subcommand row. The id is stored explicitly rather than implied by the row's position
// because several tables have gaps in their numbering, so lookups compare ids and never index by
// them.
struct SubName {
    std::uint16_t id;
    // Must not be null: subIdName builds a std::string directly from this pointer. The rows use
    // string literals, which live as long as the program.
    const char* name;
};
// One main command together with its subcommand table. The entry only points at the rows and
// doesn't own them, so the tables it refers to need static lifetime, as the arrays below have.
struct MainEntry {
    std::uint16_t id;
    const char* name;
    // Null means the command has no subcommands. Both isValidSubCommandId and subIdName test for
    // this before reading any row.
    const SubName* subs;
    // Number of rows behind subs. It has to be carried separately because an array loses its
    // length once it is stored as a pointer, and a value larger than the real row count would make
    // the scans read past the table.
    std::size_t subCount;
};

// Ids 3 and 5 have no row, so isValidSubCommandId rejects them for this command and subIdName
// prints them as plain numbers, while 4, the fourth row, is found by its id.
constexpr SubName kPingSubMsgIDs[] = {{0, "PING_ONLY"},
                                      {1, "PING_MS_TICK"},
                                      {2, "PING_RESET_MS_TICK"},
                                      {4, "PING_STIM_KEEP_ALIVE"},
                                      {6, "PING_INACTIVITY_TMR_WR"},
                                      {7, "PING_INACTIVITY_TMR_RD"}};
// The longest subcommand table. Id 26 has no row, so from 27 on a row's position is one less than
// its id. The last id, 37, is also the upper limit hard coded in validateSubCommand, so adding a
// higher id here means raising that limit too.
constexpr SubName kStimSubMsgIDs[] = {{0, "STIM_READ_REG"},
                                      {1, "STIM_WRITE_REG"},
                                      {2, "STIM_WF_READ"},
                                      {3, "STIM_WF_WRITE"},
                                      {4, "STIM_ON_OFF_STRUCT_READ"},
                                      {5, "STIM_ON_OFF_STRUCT_WRITE"},
                                      {6, "STIM_NOW"},
                                      {7, "STIM_CLEAR_OOR"},
                                      {8, "STIM_ON_OFF_STRUCT_MS_WRITE"},
                                      {9, "STIM_NOW_ON_MS"},
                                      {10, "STIM_CHANGE_AMP"},
                                      {11, "STIM_CHANGE_AMP_ON_MS"},
                                      {12, "STIM_CHANGE_PW"},
                                      {13, "STIM_CHANGE_PW_ON_MS"},
                                      {14, "STIM_CHANGE_FREQ"},
                                      {15, "STIM_CHANGE_FREQ_ON_MS"},
                                      {16, "STIM_CHANGE_CS"},
                                      {17, "STIM_CHANGE_CS_ON_MS"},
                                      {18, "STIM_CH_AMP_PW_FREQ"},
                                      {19, "STIM_CH_AMP_PW_FREQ_ON_MS"},
                                      {20, "STIM_GET_PCER_HIST"},
                                      {21, "STIM_DW_LOAD_IMAGE"},
                                      {22, "STIM_DW_ON_OFF"},
                                      {23, "STIM_WRITE_MODE"},
                                      {24, "STIM_READ_MODE"},
                                      {25, "STIM_SYNCH_WFS"},
                                      {27, "STIM_CHANGE_DW_AMP"},
                                      {28, "STIM_CHANGE_DW_AMP_ON_MS"},
                                      {29, "STIM_CHANGE_DW_FREQ"},
                                      {30, "STIM_CHANGE_DW_FREQ_ON_MS"},
                                      {31, "STIM_CHANGE_DW_GAP"},
                                      {32, "STIM_CHANGE_DW_GAP_ON_MS"},
                                      {33, "STIM_DW_ON_OFF_ON_MS"},
                                      {34, "STIM_CHANGE_DW_PC"},
                                      {35, "STIM_CHANGE_DW_PC_ON_MS"},
                                      {36, "STIM_PEND_TARDY_MARGIN_WR"},
                                      {37, "STIM_PEND_TARDY_MARGIN_RD"}};
// Ids run from 0 to 13 without a gap, but the lookups still match on the id, so the order of the
// rows has no effect on results.
constexpr SubName kSenseSubMsgIDs[] = {{0, "SENSE_READ_REG"},
                                       {1, "SENSE_WRITE_REG"},
                                       {2, "SENSE_READ_SENSE_CH_CFG"},
                                       {3, "SENSE_WRITE_SENSE_CH_CFG"},
                                       {4, "SENSE_READ_SENSE_MUX_CFG"},
                                       {5, "SENSE_WRITE_SENSE_MUX_CFG"},
                                       {6, "SENSE_READ_SENSE_BLANK_VAL"},
                                       {7, "SENSE_WRITE_SENSE_BLANK_VAL"},
                                       {8, "SENSE_WRITE_INPUT_LPF"},
                                       {9, "SENSE_WRITE_OUTPUT_LPF"},
                                       {10, "SENSE_WRITE_HPF"},
                                       {11, "SENSE_READ_INPUT_LPF"},
                                       {12, "SENSE_READ_OUTPUT_LPF"},
                                       {13, "SENSE_READ_HPF"}};
constexpr SubName kStreamSubMsgIDs[] = {{0, "STREAM_START"},
                                        {1, "STREAM_STOP"},
                                        {2, "STREAM_SINGLE_FRAME"},
                                        {3, "STREAM_READ_DROPPED_PKT_CNT"}};
constexpr SubName kSpiFlashSubMsgIDs[] = {
    {0, "SPI_FLASH_WRITE_ENABLE"},   {1, "SPI_FLASH_ERASE_SUBSECTOR"},
    {2, "SPI_FLASH_ERASE_SECTOR"},   {3, "SPI_FLASH_READ"},
    {4, "SPI_FLASH_WRITE"},          {5, "SPI_FLASH_WRITE_TRIMS"},
    {6, "SPI_FLASH_CALL_TRIM_INIT"}, {7, "SPI_FLASH_ISP_AUTHENTICATE"},
    {8, "SPI_FLASH_ISP_PROGRAM"},    {9, "SPI_FLASH_READ_TRIMS"},
    {10, "SPI_FLASH_CLEAR_FAULT"},   {11, "SPI_FLASH_READ_FAULT"}};
constexpr SubName kVerStatusSubMsgIDs[] = {
    {0, "VER_STATUS_VERSIONS"}, {1, "VER_STATUS_IC_STATUS"}, {2, "VER_STATUS_PROTOCOL_VER"}};
constexpr SubName kTestSubMsgIDs[] = {{0, "TEST_MASTER_EN"},
                                      {1, "TEST_SRAM"},
                                      {2, "TEST_FW_CANNED_DATA"},
                                      {3, "TEST_MEPS_CANNED_DATA"},
                                      {4, "TEST_LOCKOUT_BYPASS"},
                                      {5, "TEST_CAUSE_APP_FAULT"},
                                      {6, "TEST_LED_LOW_BAT"},
                                      {7, "TEST_DISABLE_LED_LOW_BAT"},
                                      {8, "TEST_LED_DEAD_BAT"},
                                      {9, "TEST_RESET_ICS"},
                                      {10, "TEST_DISABLE_JUMP_AND_BUMP"},
                                      {11, "TEST_WIFI_PARAMS"},
                                      {12, "TEST_EN_STIM_KEEP_ALIVE"},
                                      {13, "TEST_STIM_KEEP_ALIVE_FAC_WRITE"},
                                      {14, "TEST_STIM_KEEP_ALIVE_FAC_READ"},
                                      {15, "TEST_WIFI_RAW_START"},
                                      {16, "TEST_WIFI_RAW_CONFIG"},
                                      {17, "TEST_WIFI_RAW_STOP"},
                                      {18, "TEST_TASK_STACK_INFO"},
                                      {19, "TEST_WRITE_ACTIVITY_TIME"},
                                      {20, "TEST_UNLOCK_OTF_PW"},
                                      {21, "TEST_WATCHDOG_BITE"}};
constexpr SubName kUsbWifiModeSubMsgIDs[] = {{0, "USB_WIFI_GO2_USB"}};
constexpr SubName kMeasureSubMsgIDs[] = {
    {0, "MEASURE_BATT"}, {1, "MEASURE_READ_LAST_BATT"}, {2, "MEASURE_SET_BATT_TIMEOUT"}};
constexpr SubName kAuthSubMsgIDs[] = {
    {0, "AUTH_SET_TIME"},       {1, "AUTH_GET_TIME"},         {2, "AUTH_GET_FW_HASH"},
    {3, "AUTH_GET_ENS_CERT"},   {4, "AUTH_WRITE_API_CERT"},   {5, "AUTH_API_CERT"},
    {6, "AUTH_GET_CHALLENGE"},  {7, "AUTH_ANSWER_CHALLENGE"}, {8, "AUTH_WRITE_KEST_CERT"},
    {9, "AUTH_WRITE_ENS_CERT"}, {10, "AUTH_INIT_CERT_FLASH"}, {11, "AUTH_SET_USAGE_LEVEL"},
    {12, "AUTH_MODE_ON"}};
// These rows only supply names to subIdName, because isValidSubCommandId returns false for POR
// before it reaches any table.
constexpr SubName kPorSubMsgIDs[] = {{0, "POR_POR"}, {1, "POR_POWER_DOWN"}};
// The ids are sparse: 0, 1, 10 and 100. For main id 99, a scan in isValidSubCommandId therefore
// accepts 10 but rejects 2.
constexpr SubName kSimulationSubMsgIDs[] = {{0, "SIMULATE_DISCONNECT"},
                                            {1, "SIMULATE_RECONNECT"},
                                            {10, "SIMULATE_ENS_DATA_FROM_FILE"},
                                            {100, "SIMULATE_LOCKOUT"}};
// A placeholder row whose contents are not used by the lookups, since both treat EMERGENCY_STOP
// specially. It still has to exist: with a null pointer in kMains, isValidSubCommandId would
// return false before reaching its EMERGENCY_STOP test, and subcommand 0 would be refused.
constexpr SubName kEmergencyStopSubs[] = {{0, "0"}};

// The main table searched by findMain. Counts come from std::size, so adding a row to a subcommand
// table needs no change here, except for EMERGENCY_STOP, whose count is written as a literal 1.
// The ids jump from 11 to 99 and then 3822, which rules out indexing by id. The last entry has no
// subcommands, hence the null pointer and zero count.
constexpr MainEntry kMains[] = {
    {0, "PING", kPingSubMsgIDs, std::size(kPingSubMsgIDs)},
    {1, "STIM", kStimSubMsgIDs, std::size(kStimSubMsgIDs)},
    {2, "SENSE", kSenseSubMsgIDs, std::size(kSenseSubMsgIDs)},
    {3, "STREAM", kStreamSubMsgIDs, std::size(kStreamSubMsgIDs)},
    {4, "SPI_FLASH", kSpiFlashSubMsgIDs, std::size(kSpiFlashSubMsgIDs)},
    {5, "VER_STATUS", kVerStatusSubMsgIDs, std::size(kVerStatusSubMsgIDs)},
    {6, "EMERGENCY_STOP", kEmergencyStopSubs, 1},
    {7, "TEST", kTestSubMsgIDs, std::size(kTestSubMsgIDs)},
    {8, "USB_WIFI_MODE", kUsbWifiModeSubMsgIDs, std::size(kUsbWifiModeSubMsgIDs)},
    {9, "MEASURE", kMeasureSubMsgIDs, std::size(kMeasureSubMsgIDs)},
    {10, "AUTH", kAuthSubMsgIDs, std::size(kAuthSubMsgIDs)},
    {11, "POR", kPorSubMsgIDs, std::size(kPorSubMsgIDs)},
    {99, "SIMULATION_SET", kSimulationSubMsgIDs, std::size(kSimulationSubMsgIDs)},
    {3822, "UNKNOWN_COMMAND", nullptr, 0},
};

// Pairs a full 32-bit device code with its name. Codes are compared whole, with no splitting into
// fields or ranges.
struct ErrorName {
    std::uint32_t code;
    const char* name;
};
// The list is not sorted: the 0xFEEEE008 to 0xFEEEE00A rows come after the 0xFEEEEFxx ones, so a
// binary search would miss entries. There are gaps too, such as 0xFEEEEE03 and 0xFEEEEE11, and
// those codes have no name. The final base value is matched exactly like any other row, so
// 0xFEEE0001 is not resolved to it.
constexpr ErrorName kErrors[] = {{0xFFEEEE01u, "COM_ERR_BAD_TRANSACTION_CODE"},
                                 {0xFFEEEE02u, "COM_ERR_INVALID_TRANSACTION_LEN"},
                                 {0xFEEEEE00u, "COM_ERR_UNKNOWN_COMMAND"},
                                 {0xFEEEEE01u, "COM_ERR_UNKNOWN_STIM_SUBCOMMAND"},
                                 {0xFEEEEE02u, "COM_ERR_UNKNOWN_SENSE_SUBCOMMAND"},
                                 {0xFEEEEE04u, "COM_ERR_UNKNOWN_STREAMING_SUBCOMMAND"},
                                 {0xFEEEEE05u, "COM_ERR_UNKNOWN_FLASH_SUBCOMMAND"},
                                 {0xFEEEEE06u, "COM_ERR_UNKNOWN_TEST_SUBCOMMAND"},
                                 {0xFEEEEE07u, "COM_ERR_UNKNOWN_USB_WIFI_SUBCOMMAND"},
                                 {0xFEEEEE08u, "COM_ERR_WF_NUM_OOR"},
                                 {0xFEEEEE09u, "COM_ERR_UNKNOWN_VER_STATUS_SUBCOMMAND"},
                                 {0xFEEEEE0Au, "COM_ERR_COMMAND_NOT_AVAIL_RUN_MODE"},
                                 {0xFEEEEE0Bu, "COM_ERR_SENSE_CH_CFG_TOO_BIG_2_FIT"},
                                 {0xFEEEEE0Cu, "COM_ERR_ALREADY_IN_RUNMODE"},
                                 {0xFEEEEE0Du, "COM_ERR_ALREADY_IN_PROGMODE"},
                                 {0xFEEEEE0Eu, "COM_ERR_COMMAND_PENDING_BUF_OVERFLOW"},
                                 {0xFEEEEE0Fu, "COM_ERR_COMMAND_PENDING_NO_MS"},
                                 {0xFEEEEE10u, "COM_ERR_COMMAND_PENDING_TARDY_MS"},
                                 {0xFEEEEE12u, "COM_ERR_CS_CHANGE_OOR"},
                                 {0xFEEEEE13u, "COM_ERR_SN_NOT_EN_ERR"},
                                 {0xFEEEEE14u, "COM_ERR_DW_IMAGE_2_BIG"},
                                 {0xFEEEEE15u, "COM_ERR_DW_NUM_OOR"},
                                 {0xFEEEEE16u, "COM_ERR_NO_MASTER_EN_FOR_TEST"},
                                 {0xFEEEEE17u, "COM_ERR_USB_NOT_CONNECTED"},
                                 {0xFEEEEE18u, "COM_ERR_ALREADY_USING_USB"},
                                 {0xFEEEEE19u, "COM_ERR_COMMAND_NOT_AVAIL_PROG_MODE"},
                                 {0xFEEEEE1Au, "COM_ERR_PENDING_TOO_LONG"},
                                 {0xFEEEEE1Bu, "COM_ERR_STIM_ON_OFF_OOR"},
                                 {0xFEEEEE1Cu, "COM_ERR_NOT_AVAIL_DUE_TO_LOCKOUT"},
                                 {0xFEEEEE1Du, "COM_ERR_WF_BUSY"},
                                 {0xFEEEEE1Eu, "COM_ERR_WF_NOT_IN_SS_MODE"},
                                 {0xFEEEEE1Fu, "COM_ERR_SLICE_OUT_OF_RANGE"},
                                 {0xFEEEEE20u, "COM_ERR_IC_NUM_OUT_OF_RANGE"},
                                 {0xFEEEEE21u, "COM_ERR_ADDR_OUT_OF_RANGE"},
                                 {0xFEEEEE22u, "COM_ERR_WF_NOT_IN_DW_MODE"},
                                 {0xFEEEEE23u, "COM_ERR_DW_NOT_SET_UP"},
                                 {0xFEEEEE24u, "COM_ERR_CANT_ZERO_PW"},
                                 {0xFEEEEE25u, "COM_ERR_DW_TYPE_NOT_SUPPORTED"},
                                 {0xFEEEEE26u, "COM_ERR_DW_SEGMENT_NUM_MUST_BE_EVEN"},
                                 {0xFEEEEE27u, "COM_ERR_NOT_AVAIL_IN_DW_MODE"},
                                 {0xFEEEEE28u, "COM_ERR_NOT_AVAIL_FOR_MULTI_SEG"},
                                 {0xFEEEEE29u, "COM_ERR_CMD_NOT_AVAIL_PEND"},
                                 {0xFEEEEE2Au, "COM_ERR_CANT_ZERO_FREQ_IN_DW_MODE"},
                                 {0xFEEEEE2Bu, "COM_ERR_MIN_DW_MODE_PC_IS_1"},
                                 {0xFEEEEE2Cu, "COM_ERR_MAX_DW_MODE_PC_IS_511"},
                                 {0xFEEEEE2Du, "COM_ERR_PCER_OOR"},
                                 {0xFEEEEE2Eu, "COM_ERR_MEASURE_TIMEOUT"},
                                 {0xFEEEEE80u, "COM_ERR_PARM_OUT_OF_RANGE"},
                                 {0xFEEEEE82u, "COM_ERR_NO_TABLE_NO_BATT_MEASURE"},
                                 {0xFEEEEE84u, "COM_ERR_WF_DISABLED"},
                                 {0xFEEEEE85u, "COM_ERR_NOT_AVAIL_J_AND_B_LOCKOUT"},
                                 {0xFEEEEE86u, "COM_ERR_NO_STREAM_ZERO_CH_CONFIG"},
                                 {0xFEEEEE87u, "COM_ERR_STIM_ON_OFF_AM_OOR"},
                                 {0xFEEEEE88u, "COM_ERR_STIM_ON_NO_MASK"},
                                 {0xFEEEEF00u, "COM_ERR_FLASH_WRITE_EN_NOT_SET"},
                                 {0xFEEEEF01u, "COM_ERR_FLASH_ERASE_SS_FAILED"},
                                 {0xFEEEEF02u, "COM_ERR_FLASH_ERASE_SEC_FAILED"},
                                 {0xFEEEEF03u, "COM_ERR_FLASH_RD_FAILED"},
                                 {0xFEEEEF04u, "COM_ERR_FLASH_WR_FAILED"},
                                 {0xFEEEEF05u, "COM_ERR_FLASH_TRIM_CRC_ERR"},
                                 {0xFEEEEF06u, "COM_ERR_TRIM_TABLE_LENGTH_ERROR"},
                                 {0xFEEEEF07u, "COM_ERR_TRIM_TABLE_VER_ERROR"},
                                 {0xFEEEEF08u, "COM_ERR_FLASH_INIT_FAILED"},
                                 {0xFEEEEF09u, "COM_ERR_KEST_CERT_USB_ONLY"},
                                 {0xFEEEEF0Au, "COM_ERR_AUTH_CHALLENGE"},
                                 {0xFEEEEF0Cu, "COM_ERR_FILE_OPEN"},
                                 {0xFEEEEF0Du, "COM_ERR_FILE_SIZE"},
                                 {0xFEEEEF0Eu, "COM_ERR_FILE_READ"},
                                 {0xFEEEEF0Fu, "COM_ERR_FILE_WRITE"},
                                 {0xFEEEEF10u, "COM_ERR_API_CERT_FAIL"},
                                 {0xFEEEEF20u, "COM_ERR_NOT_AVAIL_DURING_SRAM_TOGGLE"},
                                 {0xFEEEEF21u, "COM_ERR_STIM_KEEP_ALIVE_EXIPRED"},
                                 {0xFEEEEF22u, "COM_ERR_STIM_KEEP_ALIVE_FAC_OOR"},
                                 {0xFEEEEF23u, "COM_ERR_STIM_KEEP_ALIVE_NO_FAIL"},
                                 {0xFEEEEF24u, "COM_ERR_STACK_NUMBER_OOR"},
                                 {0xFEEEEF25u, "COM_ERR_COMMAND_RETIRED"},
                                 {0xFEEEEF26u, "COM_ERR_PENDING_TARDY_MARGIN_OOR"},
                                 {0xFEEEEF27u, "COM_ERR_CMD_NOT_AVAIL_LOW_BATT"},
                                 {0xFEEEEF28u, "COM_ERR_STACK_NULL"},
                                 {0xFEEEEF29u, "COM_ERR_NO_STIM_ON_KAF"},
                                 {0xFEEEEF2Au, "COM_ERR_CANT_CHANGE_KA_WHEN_EN"},
                                 {0xFEEEEF2Bu, "COM_ERR_AUTH_MODE_OFF"},
                                 {0xFEEEE008u, "COM_ERR_UNKNOWN_MEASURE_SUBCOMMAND"},
                                 {0xFEEEE009u, "COM_ERR_UNKNOWN_AUTH_SUBCOMMAND"},
                                 {0xFEEEE00Au, "COM_ERR_UNKNOWN_POR_SUBCOMMAND"},
                                 {0xFEEE0000u, "COM_ERR_ISP_ERR_BASE"}};

// Linear search by id that the other table lookups build on. The result points into kMains, so it
// stays valid for the whole program and must not be freed; null means the id is not listed. If two
// entries shared an id, the first one would win.
const MainEntry* findMain(std::uint16_t id) {
    // Iterating by reference matters, because the address of the element is returned. A by-value
    // loop variable would leave the caller with a dangling pointer.
    for (const auto& m : kMains)
        if (m.id == id) return &m;
    return nullptr;
}
}  // namespace

namespace Messages {
// True for each id listed in kMains, including 3822, the unknown command entry, which
// validateCommand turns down. The id is compared as given, with no bits masked off.
bool isMainMsgId(std::uint16_t commandId) {
    return findMain(commandId) != nullptr;
}

// Checks a subcommand against the table of its own command, which makes it stricter than
// validateSubCommand. For example, main id 0 with subcommand 4 is accepted, while main id 0 with
// subcommand 3 is refused because that table has no such row.
bool isValidSubCommandId(std::uint16_t commandId, std::uint16_t subCommandId) {
    // These two commands accept no subcommand at all, not even 0, and the test comes first so that
    // the rows listed for POR are never consulted.
    if (commandId == POR || commandId == UNKNOWN_COMMAND) return false;
    const MainEntry* m = findMain(commandId);
    // Covers both an unlisted main id and an entry without a table, so the scan below can
    // dereference m and m->subs.
    if (!m || !m->subs) return false;
    // Decided without the table: 0 is the one accepted value, whatever the placeholder row holds.
    if (commandId == EMERGENCY_STOP) return subCommandId == 0;
    for (std::size_t i = 0; i < m->subCount; ++i)
        if (m->subs[i].id == subCommandId) return true;
    return false;
}
}  // namespace Messages

// A range test on the main id that takes a plain int, so negative and oversized values are
// rejected here before any narrowing to 16 bits could turn them into a listed id; 65536, for
// instance, would narrow to 0. The limits are written by hand and have to be kept in step with
// kMains.
bool validateCommand(int commandId) {
    return (commandId >= 0 && commandId <= 11) || commandId == 99;
}

// A coarse check that ignores the command and only asks whether the number lies between 0 and 37.
// It says nothing about whether the pair exists: 26 passes although no table has a row for it. Use
// Messages::isValidSubCommandId for the exact test.
bool validateSubCommand(int /*commandId*/, int subCommandId) {
    return subCommandId >= 0 && subCommandId <= 37;
}

// Always yields printable text: the table name if the id is listed, otherwise the id in decimal.
// So 10 gives "AUTH" and 12 gives "12".
std::string mainIdName(std::uint16_t commandId) {
    const MainEntry* m = findMain(commandId);
    return m ? std::string(m->name) : std::to_string(commandId);
}

// Names a subcommand in the context of its main command, falling back to the decimal number when
// no row matches. With commandId 0x8001 and subCommandId 6, the mask leaves 1, the STIM table is
// scanned, and the result is "STIM_NOW"; subcommand 26 on the same command gives "26".
std::string subIdName(std::uint16_t commandId, std::uint16_t subCommandId) {
    // Clears the top bit before the lookup, so an id with that bit set resolves to the same entry
    // as the id without it. The cast is needed because the & operation promotes to int.
    const MainEntry* m = findMain(static_cast<std::uint16_t>(commandId & 0x7FFF));
    // EMERGENCY_STOP is left out so that its subcommand is printed straight from the number
    // instead of from the placeholder row. The test uses m->id, the masked value, so it also holds
    // when the top bit was set in commandId.
    if (m && m->subs && m->id != EMERGENCY_STOP) {
        for (std::size_t i = 0; i < m->subCount; ++i)
            if (m->subs[i].id == subCommandId) return m->subs[i].name;
    }
    // Reached for an unlisted main id, a missing table, EMERGENCY_STOP, or a subcommand without a
    // row.
    return std::to_string(subCommandId);
}

// Finds the name by exact match on the whole code. The returned pointer refers to a string
// literal, so the caller must not free it and may keep it.
const char* deviceErrorName(std::uint32_t code) {
    for (const auto& e : kErrors)
        if (e.code == code) return e.name;
    // An unlisted code gives an empty string rather than null, so the result can be printed or
    // turned into a std::string without a null check. Unlike the id naming functions, the number
    // itself is not returned, so a caller that wants it in a message has to add it.
    return "";
}

}  // namespace KestLib
