// Stimulation channels: pair lines of channel definition files, the CS blocks
// of a switch between channels, and keys.
#include <gtest/gtest.h>

#include "base/Failure.h"
#include "stim/StimChannel.h"

using namespace KestLib::Types;
using Bytes = std::vector<std::uint8_t>;

TEST(StimChannel, ParsesPairLines) {
    struct Case {
        const char* line;
        int cathode, anode;
    };
    // The index is 64 for each bank letter after A plus the number less 1: B-E1 is 64 and D-E64 is
    // 3 x 64 + 63 = 255. A-E0 would be -1 and comes out as 255, the same index as D-E64. Spaces
    // around the number and a trailing carriage return are accepted.
    const Case cases[] = {
        {"A-E1:A-E2", 0, 1},        {"A-E3:A-E4", 2, 3},   {"B-E1:B-E2", 64, 65},
        {"D-E64:D-E63", 255, 254},  {"A-E0:A-E1", 255, 0}, {"A-E1:A-E 2 ", 0, 1},
        {"A-E 12 :B-E3\r", 11, 66},
    };
    for (const auto& c : cases) {
        const ContactPair p = StimChannel::parsePairLine(c.line);
        EXPECT_EQ(p.cathodeIndex, c.cathode) << c.line;
        EXPECT_EQ(p.anodeIndex, c.anode) << c.line;
        EXPECT_EQ(p.csRegValue, 64) << c.line;
    }
}

TEST(StimChannel, RefusesMalformedPairLines) {
    for (const char* line : {"", "A1:A2", "A-E1A-E2", "A-Ex:A-E2", "A-E1:A-E256", "A-E1:A-E",
                             "A-E1:", "A:B-E1", "A-E1:A-E-1", "A-E99999999999:A-E1"}) {
        EXPECT_THROW(StimChannel::parsePairLine(line), KestLib::KestError) << line;
        // A fresh channel per line shows that a refused line adds no pair.
        StimChannel c("c");
        EXPECT_THROW(c.addPair(std::string(line)), KestLib::KestError) << line;
        EXPECT_EQ(c.numPairs(), 0) << line;
    }
}

TEST(StimChannel, BlocksOfASwitchClearWhatIsGoneAndSetWhatIsNew) {
    StimChannel one("one", {ContactPair(2, 3, 64)});
    EXPECT_EQ(StimChannel::getContactPairClearInfo(one, nullptr), Bytes{});
    EXPECT_EQ(StimChannel::getContactPairInfo(one, nullptr), (Bytes{0x02, 0xC0, 0x03, 0x40}));
    EXPECT_EQ(StimChannel::numberOfSamePairs(one, nullptr), 0);

    StimChannel from("from", {ContactPair(2, 3, 64), ContactPair(0, 1, 64)});
    StimChannel to("to", {ContactPair(2, 3, 64), ContactPair(13, 14, 64)});
    // The new channel is the first argument, the old one the second. The clear block lists what
    // the old channel has and the new one lacks, pair 0/1, with the value 0; the set block holds
    // what is new, pair 13/14. The shared pair 2/3 is in neither, so its registers are not
    // rewritten.
    EXPECT_EQ(StimChannel::getContactPairClearInfo(to, &from), (Bytes{0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(StimChannel::getContactPairInfo(to, &from), (Bytes{0x0D, 0xC0, 0x0E, 0x40}));
    EXPECT_EQ(StimChannel::numberOfSamePairs(to, &from), 1);

    EXPECT_EQ(StimChannel::getContactPairClearInfo(one, &one), Bytes{});
    EXPECT_EQ(StimChannel::getContactPairInfo(one, &one), Bytes{});

    StimChannel quarter("q", {ContactPair(2, 3, 25)});
    // 25 is 0x19 and -25 is 0xE7; the cathode carries the negative value.
    EXPECT_EQ(quarter.getContactPairInfo(), (Bytes{0x02, 0xE7, 0x03, 0x19}));
    EXPECT_EQ(quarter.getContactPairClearInfo(), (Bytes{0x02, 0x00, 0x03, 0x00}));
}

TEST(StimChannel, CsRegisterDataPerElectrode) {
    StimChannel c("c", {ContactPair(2, 3, 64), ContactPair(7, -1, 64)});
    const AmplitudeType a(100);  // CS 25
    // The amplitude's CS 25 replaces the 64 stored in the pairs; without an amplitude, as further
    // down, the stored values count.
    const auto bytes = c.getAllCsRegisterData(&a);
    EXPECT_EQ(bytes[2], 0xE7);
    EXPECT_EQ(bytes[3], 0x19);
    EXPECT_EQ(bytes[7], 0x00);  // the pair without an anode is skipped
    int others = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (i != 2 && i != 3 && bytes[i] != 0) ++others;
    EXPECT_EQ(others, 0);
    const auto full = c.getAllCsRegisterData();
    EXPECT_EQ(full[2], 0xC0);
    EXPECT_EQ(full[3], 0x40);
}

TEST(StimChannel, KeysAreNeverGivenTwice) {
    StimChannel c("c");
    c.addPair(0, 1, 64);
    c.addPair(2, 3, 64);
    c.addPair(4, 5, 64);
    c.removePair(2, 3);
    c.addPair(6, 7, 64);
    ASSERT_EQ(c.numPairs(), 3);
    std::vector<int> keys;
    for (const auto& [key, pair] : c.pairs()) keys.push_back(key);
    // The pairs got the keys 0, 1 and 2; after key 1 is removed the next one is 3. A key taken
    // from the number of pairs would be 2 again and collide with the pair 4/5.
    EXPECT_EQ(keys, (std::vector<int>{0, 2, 3}));

    StimChannel d("d", {ContactPair(0, 1, 64), ContactPair(2, 3, 64)});
    ContactPair& created = d.getContactPair(5);
    EXPECT_EQ(created.cathodeIndex, -1);
    EXPECT_EQ(created.anodeIndex, -1);
    EXPECT_EQ(d.numPairs(), 3);
    d.addPair(8, 9, 64);
    // Asking for the missing key 5 created an empty pair under it, and new keys continue above the
    // highest one.
    EXPECT_EQ(d.pairs().back().first, 6);
}

TEST(StimChannel, ChangeAllPairValues) {
    StimChannel c("c", {ContactPair(0, 1, 64), ContactPair(2, 3, 64)});
    c.changeAllPairValues(10);
    for (const auto& [key, p] : c.pairs()) EXPECT_EQ(p.csRegValue, 10);
    // Anodes get 10 and cathodes -10, which is 256 - 10 = 246 or 0xF6.
    EXPECT_EQ(c.getContactPairInfo(), (Bytes{0, 0xF6, 1, 10, 2, 0xF6, 3, 10}));
}
