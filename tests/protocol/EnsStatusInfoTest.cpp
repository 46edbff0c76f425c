/*
 * Checks how a 16-byte status block is stored and read back bit by bit. isChanged() both compares
 * and stores: when the block at the offset differs from the stored one it keeps it and answers
 * true, and the queries then read that copy. Bits are counted from the least significant end.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "protocol/wire/EnsStatusInfo.h"

using ServerModel::EnsStatusInfo;

namespace {
// Bytes not listed stay zero. Indices must be 0 to 15, as operator[] does not check them.
std::vector<std::uint8_t> block(std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
    std::vector<std::uint8_t> b(16, 0);
    for (auto [i, v] : bytes) b[static_cast<std::size_t>(i)] = v;
    return b;
}
}  // namespace

TEST(EnsStatusInfo, NothingStoredAnswersFalseOrZero) {
    EnsStatusInfo s;
    EXPECT_FALSE(s.StatusBytes().has_value());
    EXPECT_FALSE(s.isWfBusy(0));
    EXPECT_FALSE(s.isKeepAliveFailureBitSet());
    EXPECT_EQ(s.getSensingDataSpeed(), 0);
    EXPECT_EQ(s.getSensingDataSpeedStr(), "Off");
    EXPECT_EQ(s.getIntFromByteIndex(0, 0, 8), 0);
}

TEST(EnsStatusInfo, ChangeDetectionStoresOnlyNewBlocks) {
    EnsStatusInfo s;
    const auto zeros = block({});
    EXPECT_TRUE(s.isChanged(zeros, 0));  // the first block counts as changed
    EXPECT_FALSE(s.isChanged(zeros, 0));
    EXPECT_TRUE(s.isChanged(block({{5, 1}}), 0));  // reserved bytes count too
    // The block fills bytes 4 to 19 exactly, so offset 5 further down is one byte short. The 0xEE
    // filler would show up if the offset were ignored.
    std::vector<std::uint8_t> shifted(20, 0xEE);
    const auto b = block({{9, 5}});
    std::copy(b.begin(), b.end(), shifted.begin() + 4);
    EXPECT_TRUE(s.isChanged(shifted, 4));
    EXPECT_TRUE(s.isWfBusy(0));
    // Only 15 bytes after the offset: no answer, nothing stored.
    EXPECT_FALSE(s.isChanged(std::vector<std::uint8_t>(15, 0xFF), 0));
    EXPECT_FALSE(s.isChanged(shifted, 5));
    EXPECT_EQ((*s.StatusBytes())[9], 5);
    // The copy keeps its own block: overwriting s with zeros does not clear it.
    EnsStatusInfo snapshot = s;
    s.isChanged(zeros, 0);
    EXPECT_TRUE(snapshot.isWfBusy(2));
}

TEST(EnsStatusInfo, BitQueries) {
    EnsStatusInfo s;
    s.isChanged(block({{0, 0x06}, {1, 0x60}, {3, 0x20}, {9, 0x05}, {11, 0xA7}}), 0);
    EXPECT_TRUE(s.isWfBusy(0));
    EXPECT_FALSE(s.isWfBusy(1));
    EXPECT_TRUE(s.isWfBusy(2));
    EXPECT_FALSE(s.isWfBusy(3));
    EXPECT_TRUE(s.isKeepAliveFailureBitSet());
    EXPECT_TRUE(s.isRtFifoBitSet());
    EXPECT_TRUE(s.isPorInitStateBitSet());
    EXPECT_EQ(s.getKeepAliveByteCountdown(), 0xA7);
    // The speed is bits 1 and 2 of byte 0: 0x06 gives 3 here, and 0x02 below gives 1.
    EXPECT_EQ(s.getSensingDataSpeed(), 3);
    EXPECT_EQ(s.getSensingDataSpeedStr(), "1000");
    // These constants pick out just part of 0xA7, whereas getKeepAliveByteCountdown() gives the
    // whole byte.
    EXPECT_EQ(
        s.getIntFromByteIndex(EnsStatusInfo::KEEP_ALIVE_BYTE, EnsStatusInfo::KA_COUNTDOWN_START_BIT,
                              EnsStatusInfo::KA_COUNTDOWN_LEN),
        7);
    s.isChanged(block({{0, 0x02}}), 0);
    EXPECT_EQ(s.getSensingDataSpeed(), 1);
    EXPECT_EQ(s.getSensingDataSpeedStr(), "250");
    EXPECT_TRUE(EnsStatusInfo::getBitFromByte(std::uint8_t{0x80}, 7));
    // A bit number outside the byte answers false.
    EXPECT_FALSE(EnsStatusInfo::getBitFromByte(std::uint8_t{0x80}, 8));
    EXPECT_TRUE(EnsStatusInfo::getBitFromWord(0x8000, 15));
    EXPECT_EQ(EnsStatusInfo::getIntFromByte(0xE0, 5, 3), 7);
}
