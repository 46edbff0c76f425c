// SPI flash: the trim table behind the test mode and the write-enable latch,
// flash items, erasing, the fault list.

#include "DeviceFixture.h"
#include "protocol/wire/MessageIds.h"
#include "sim/FlashStore.h"

using namespace simtest;
using namespace KestLib;
using namespace KestLib::COM_PROC;

namespace {
// Makes a 196-byte table: two version words, then 192 bytes of i * 7 cut to 8 bits, for example 28
// for i = 4 and 3 for i = 37 (259 - 256). The default version 1.3 is the one accepted; other
// values serve the refusal test.
Bytes trimTable(std::uint16_t major = 1, std::uint16_t minor = 3) {
    Bytes t = cat({u16(major), u16(minor)});
    for (int i = 4; i < 196; ++i) t.push_back(static_cast<std::uint8_t>(i * 7));
    return t;
}
// Three 32-bit words: the item, a zero and the number of bytes. A write puts its data directly
// after them.
Bytes selector(std::uint32_t item, std::uint32_t count = 32) {
    return cat({u32(item), u32(0), u32(count)});
}
}  // namespace

using FlashAndTrimsTest = DeviceFixture;

TEST_F(FlashAndTrimsTest, WritesAndReadsBackATrimTableInTestMode) {
    const Bytes table = trimTable();
    // The host's write sequence, as one transaction.
    const auto t = transact({{TEST, TEST_MASTER_EN, u16(1)},
                             {SPI_FLASH, SPI_FLASH_WRITE_ENABLE, u16(1)},
                             {SPI_FLASH, SPI_FLASH_ERASE_SUBSECTOR, u16(0x1FFE)},
                             {SPI_FLASH, SPI_FLASH_WRITE_TRIMS, cat({u16(196), table})},
                             {SPI_FLASH, SPI_FLASH_CALL_TRIM_INIT, {}}});
    ASSERT_EQ(t.messages.size(), 5u);
    for (const auto& m : t.messages) EXPECT_FALSE(m.header.isError()) << m.header.subCommandId;
    EXPECT_EQ((*t.status)[3] & 1, 1);  // flash write enabled
    // Once test mode is off, even reading the table is refused, as the next line checks.
    transact({{SPI_FLASH, SPI_FLASH_WRITE_ENABLE, u16(0)}, {TEST, TEST_MASTER_EN, u16(0)}});
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_READ_TRIMS, u32(0)), COM_ERR_NO_MASTER_EN_FOR_TEST);
    request(TEST, TEST_MASTER_EN, u16(1));
    const auto read = transact({{SPI_FLASH, SPI_FLASH_READ_TRIMS, u32(0)}});
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_EQ(read.messages[0].payload, table);
    // The 196 bytes of the table plus the 8-byte header.
    EXPECT_EQ(read.messages[0].header.totalSize(), 204u);
    EXPECT_EQ(status()[8], 0);
}

TEST_F(FlashAndTrimsTest, RefusesTrimWritesOutsideTheSequence) {
    // The same valid write is sent twice and gets two different errors: test mode is checked
    // first, then the write-enable latch.
    const Bytes write = cat({u16(196), trimTable()});
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_WRITE_TRIMS, write), COM_ERR_NO_MASTER_EN_FOR_TEST);
    request(TEST, TEST_MASTER_EN, u16(1));
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_WRITE_TRIMS, write), COM_ERR_FLASH_WRITE_EN_NOT_SET);
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_ERASE_SUBSECTOR, u16(0x1FFE)),
              COM_ERR_FLASH_WRITE_EN_NOT_SET);
    request(SPI_FLASH, SPI_FLASH_WRITE_ENABLE, u16(1));
    // The stated length is wrong here while the data is complete. In the next check the length is
    // right but one byte too many follows. Both give the length error.
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_WRITE_TRIMS, cat({u16(195), trimTable()})),
              COM_ERR_TRIM_TABLE_LENGTH_ERROR);
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_WRITE_TRIMS, cat({u16(196), trimTable(), Bytes{0}})),
              COM_ERR_TRIM_TABLE_LENGTH_ERROR);
    // Length and switches are now in order, so the version check is reached, and 1.2 is refused.
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_WRITE_TRIMS, cat({u16(196), trimTable(1, 2)})),
              COM_ERR_TRIM_TABLE_VER_ERROR);
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_ERASE_SUBSECTOR, u16(0x2000)),
              COM_ERR_FLASH_ERASE_SS_FAILED);
    // An erased table reads 0xFF and shows in the flash status byte.
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_ERASE_SUBSECTOR, u16(0x1FFE)), 0u);
    // The read also works without the 32-bit argument used elsewhere.
    EXPECT_EQ(request(SPI_FLASH, SPI_FLASH_READ_TRIMS).payload, Bytes(196, 0xFF));
    EXPECT_EQ(status()[8] & 0x02, 0x02);
    // A table of 0xFF bytes does not pass the CRC check, so an erase has to be followed by a write
    // before trim init can succeed.
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_CALL_TRIM_INIT), COM_ERR_FLASH_TRIM_CRC_ERR);
}

TEST_F(FlashAndTrimsTest, KeepsFlashItemsBySelector) {
    // The SSID item is there from the start, the subject ID erased.
    EXPECT_EQ(request(SPI_FLASH, SPI_FLASH_READ, selector(0x1FFF)).payload,
              kestsim::FlashStore::textItem("KEST-ENS-SIM"));
    EXPECT_EQ(request(SPI_FLASH, SPI_FLASH_READ, selector(0x1FF9)).payload, Bytes(32, 0xFF));
    const Bytes id = kestsim::FlashStore::textItem("P-07");
    // Flash items need the write-enable latch but not test mode, which this test never switches
    // on.
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_WRITE, cat({selector(0x1FF9), id})),
              COM_ERR_FLASH_WRITE_EN_NOT_SET);
    // The argument is 32 bits wide here and 16 bits in the trim tests; the emulator takes both.
    request(SPI_FLASH, SPI_FLASH_WRITE_ENABLE, u32(1));
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_WRITE, cat({selector(0x1FF9), id})), 0u);
    // The selector announces 32 bytes and 31 follow, so the write is refused. The read after it
    // shows that the stored item is unchanged.
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_WRITE, cat({selector(0x1FF9), Bytes(31, 0)})),
              COM_ERR_FLASH_WR_FAILED);
    EXPECT_EQ(request(SPI_FLASH, SPI_FLASH_READ, selector(0x1FF9)).payload, id);
    // "P-07" fills bytes 0 to 3, a zero ends it at byte 4, and the rest stays 0xFF like erased
    // flash.
    EXPECT_EQ(id[4], 0);
    EXPECT_EQ(id[5], 0xFF);
    // A count of 0 is an error and not an empty read.
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_READ, selector(0x1FF9, 0)), COM_ERR_FLASH_RD_FAILED);
    // A sector spans 16 subsectors: 0x1FF * 16 = 0x1FF0, so item 0x1FF9 is erased along with its
    // neighbours.
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_ERASE_SECTOR, u16(0x1FF)),
              0u);  // subsectors 0x1FF0..0x1FFF
    EXPECT_EQ(request(SPI_FLASH, SPI_FLASH_READ, selector(0x1FF9)).payload, Bytes(32, 0xFF));
}

TEST_F(FlashAndTrimsTest, ListsFaultsAndShowsTheFaultBit) {
    // The configuration is set first and rebuild then makes the device from it, so the faults are
    // present from the start.
    config.faultWords = {0x11, 0x22};
    rebuild();
    // Bit 0x02 of status byte 3 shows the faults; bit 0x01 of the same byte is the write-enable
    // state.
    EXPECT_EQ(status()[3] & 0x02, 0x02);
    // A zero word ends the list, so two faults take three words and a cleared list still answers
    // with one zero word.
    EXPECT_EQ(request(SPI_FLASH, SPI_FLASH_READ_FAULT).payload,
              cat({u32(0x11), u32(0x22), u32(0)}));
    EXPECT_EQ(errorOf(SPI_FLASH, SPI_FLASH_CLEAR_FAULT), 0u);
    EXPECT_EQ(status()[3] & 0x02, 0);
    EXPECT_EQ(request(SPI_FLASH, SPI_FLASH_READ_FAULT).payload, u32(0));
}
