#pragma once
// EnsStatusInfo: the ENS's 16-byte status block, as it last arrived, with
// queries on its bits. A copy is a snapshot. Every query on an object that has
// never received a block answers false or 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ServerModel {

class EnsStatusInfo {
  public:
    static constexpr int STATUS_BLOCK_SIZE = 16;

    // Byte indexes.
    static constexpr int RUN_STATUS_BYTE = 0;
    static constexpr int STIM_STATUS_BYTE = 1;
    static constexpr int IC_STATUS_BYTE = 2;
    static constexpr int HW_MODE_STATUS_BYTE = 3;
    static constexpr int UNUSED_WORD_START_BYTE = 4;
    static constexpr int FLASH_STATUS_BYTE = 8;
    static constexpr int WF_BUSY_BYTE = 9;
    static constexpr int SECURITY_STATUS_BYTE = 10;
    static constexpr int KEEP_ALIVE_BYTE = 11;
    static constexpr int TEST_STATUS_MASTER_BYTE = 12;
    static constexpr int TEST_STATUS_TYPE_1_BYTE = 13;
    static constexpr int TEST_STATUS_TYPE_2_BYTE = 14;
    static constexpr int TEST_STATUS_TYPE_3_BYTE = 15;

    // RUN_STATUS_BYTE
    static constexpr int RS_RUNMODE_BIT = 0;
    static constexpr int RS_SPEED_START_BIT = 1;
    static constexpr int RS_SPEED_START_LEN = 2;
    static constexpr int RS_PENDING_COMMAND_BIT = 3;
    static constexpr int RS_WIFI_OR_USB_BIT = 4;
    static constexpr int RS_USB_CONNECT_BIT = 5;
    static constexpr int RS_PASSIVE_RECHARGE_ON_BIT = 6;
    // STIM_STATUS_BYTE
    static constexpr int SS_WAVEFORM_OOR_START_BIT = 0;
    static constexpr int SS_RT_FIFO_BIT = 5;
    static constexpr int SS_KEEP_ALIVE_FAILURE_BIT = 6;
    // IC_STATUS_BYTE
    static constexpr int IC_SEIC_STATUS_ERR_BIT = 0;
    static constexpr int IC_SNS_STATUS_ERR_BIT = 1;
    // HW_MODE_STATUS_BYTE
    static constexpr int HWM_FLASH_WRITE_ENABLE_BIT = 0;
    static constexpr int HWM_FAULT_DETECTED_BIT = 1;
    static constexpr int HWM_LOW_BATTERY_BIT = 2;
    static constexpr int HWM_REGULATOR_FAIL_BIT = 3;
    static constexpr int HWM_SNS_POR_REQ_ERR_BIT = 4;
    static constexpr int HWM_POR_INIT_STATE_BIT = 5;
    // FLASH_STATUS_BYTE
    static constexpr int FLASH_CHIP_FAILED_INIT_BIT = 0;
    static constexpr int FLASH_TRIM_TABLE_VER_ERR_BIT = 1;
    static constexpr int FLASH_TRIM_CRC_ERR_BIT = 2;
    // WF_BUSY_BYTE
    static constexpr int WFB_WAVEFORM_BUSY_START_BIT = 0;
    // SECURITY_STATUS_BYTE
    static constexpr int SEC_KEST_CERT_INSTALLED_BIT = 0;
    static constexpr int SEC_ENS_CERT_INSTALLED_BIT = 1;
    static constexpr int SEC_API_CERT_VALID_BIT = 2;
    static constexpr int SEC_API_CHALLENGE_PASSED_BIT = 3;
    static constexpr int SEC_API_AUTH_MODE_ON_BIT = 4;
    static constexpr int SEC_CONNECTION_AUTH_LEVEL_START_BIT = 5;
    static constexpr int SEC_CONNECTION_AUTH_LEVEL_LEN = 3;
    // KEEP_ALIVE_BYTE
    static constexpr int KA_COUNTDOWN_START_BIT = 0;
    static constexpr int KA_COUNTDOWN_LEN = 4;
    // TEST_STATUS_MASTER_BYTE
    static constexpr int TEST_MODE_ENABLED_BIT = 0;
    // TEST_STATUS_TYPE_1_BYTE
    static constexpr int TEST_MODE_SRAM_TEST_ENABLED_BIT = 0;
    static constexpr int TEST_MODE_SRAM_TEST_TOGGLE_ENABLED_BIT = 1;
    static constexpr int TEST_MODE_FW_CANNED_DATA_ENABLED_BIT = 2;
    static constexpr int TEST_MODE_MEPS_CANNED_DATA_ENABLED_BIT = 3;
    static constexpr int TEST_MODE_LOCKOUT_BYPASSSED_BIT = 4;
    static constexpr int TEST_MODE_BYPASS_JUMP_AND_BUMP_BIT = 5;
    static constexpr int TEST_MODE_KEEP_ALIVE_DISABLED_BIT = 6;
    static constexpr int TEST_MODE_OTF_PW_ENABLED_BIT = 7;

    using Block = std::array<std::uint8_t, STATUS_BLOCK_SIZE>;

    // When 16 bytes lie at and after `offset` and they differ from the stored
    // block (or none is stored), stores them and answers true. Fewer than 16
    // bytes: false, nothing stored.
    bool isChanged(std::span<const std::uint8_t> buffer, std::size_t offset);

    const std::optional<Block>& StatusBytes() const { return statusBytes_; }

    bool isWfBusy(int waveformIndex) const;
    bool isKeepAliveFailureBitSet() const;
    bool isRtFifoBitSet() const;
    bool isPorInitStateBitSet() const;
    int getKeepAliveByteCountdown() const;
    int getSensingDataSpeed() const;
    // "Off", "250", "500" or "1000".
    std::string getSensingDataSpeedStr() const;

    // On the stored block.
    bool getBitFromByte(int theByteIndex, int bitnum) const;
    int getIntFromByteIndex(int theByteIndex, int bitStart, int bitLen) const;

    // On a given value.
    static bool getBitFromByte(std::uint8_t theByte, int bitnum);
    static bool getBitFromWord(std::uint16_t theWord, int bitnum);
    static int getIntFromByte(std::uint8_t theByte, int bitStart, int bitLen);

  private:
    int byteAt(int index) const;
    std::optional<Block> statusBytes_;
};

}  // namespace ServerModel
