// Recorded sense data: the CSV and NS2 readers, the committed sample files,
// playback through SIMULATE_ENS_DATA_FROM_FILE.

#include <fstream>
#include <iterator>

#include "DeviceFixture.h"
#include "protocol/wire/MessageIds.h"
#include "sim/RecordingReader.h"
#include "sim/SampleFiles.h"
#include "support/TempDir.h"

using namespace simtest;
using namespace KestLib;
using namespace KestLib::COM_PROC;

namespace {
// Widens each character to two bytes, low byte first, with no terminator. This is right for ASCII
// only, which the names used here are.
Bytes utf16(const std::string& s) {
    Bytes b;
    for (const char c : s) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(0);
    }
    return b;
}
// Gives 0 when the result holds a Recording, so a test that has asserted 0 can call std::get
// without it throwing.
std::uint32_t codeOf(const kestsim::RecordingResult& r) {
    const auto* e = std::get_if<kestsim::RecordingError>(&r);
    return e ? e->code : 0;
}
// Binary mode keeps line ends as they are for the byte comparison. A file that can't be opened
// reads as empty text and so fails that comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

TEST(RecordingReader, ReadsCsvWithAnOptionalHeader) {
    // One text covers a comment line, a header with a space, a CRLF end, a blank line, padded
    // numbers and the lowest 16-bit value. Samples come out row by row: 1, -2, 3 and then 4, 5,
    // -32768.
    const auto r = kestsim::parseCsv("# comment\nch0, ch1,ch2\n1,-2,3\r\n\n 4 ,5,-32768\n");
    ASSERT_EQ(codeOf(r), 0u);
    const auto& rec = std::get<kestsim::Recording>(r);
    EXPECT_EQ(rec.channels, 3u);
    EXPECT_EQ(rec.samples, (std::vector<std::int16_t>{1, -2, 3, 4, 5, -32768}));
    EXPECT_EQ(codeOf(kestsim::parseCsv("7,8\n9,10\n")), 0u);  // no header
}

TEST(RecordingReader, RefusesMalformedCsv) {
    // Text that leaves no data rows gives the size error; a short row, a word among the data or
    // 40000, which exceeds 32767, gives the read error. The lone line "1,,2" is answered like the
    // lone header "a,b".
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"", COM_ERR_FILE_SIZE},          {"a,b\n", COM_ERR_FILE_SIZE},
        {"1,2\n3\n", COM_ERR_FILE_READ},  {"1,2\nx,3\n", COM_ERR_FILE_READ},
        {"1,40000\n", COM_ERR_FILE_READ}, {"1,,2\n", COM_ERR_FILE_SIZE},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(codeOf(kestsim::parseCsv(text)), code) << text;
}

TEST(RecordingReader, ReadsTheNs2LayoutAndRefusesDamagedFiles) {
    const auto good = kestsim::sampleNs2();
    const auto r = kestsim::parseNs2(good);
    ASSERT_EQ(codeOf(r), 0u);
    const auto& rec = std::get<kestsim::Recording>(r);
    EXPECT_EQ(rec.channels, 8u);
    EXPECT_EQ(rec.rows(), 100u);
    EXPECT_EQ(rec.sampleRateHz, 1000u);
    // Samples are interleaved, so channel 2 of row 39 is at index 39 * 8 + 2 = 314.
    for (unsigned row : {0u, 39u, 40u, 99u}) {
        for (unsigned ch = 0; ch < 8; ++ch)
            ASSERT_EQ(rec.samples[row * 8 + ch], kestsim::sampleValue(ch, row));
    }
    auto damaged = [&](std::size_t at, std::uint8_t v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    // The basic header alone takes 314 bytes, so 300 bytes cut into it; the next case loses just
    // the last byte of the data.
    EXPECT_EQ(
        codeOf(kestsim::parseNs2(std::vector<std::uint8_t>(good.begin(), good.begin() + 300))),
        COM_ERR_FILE_SIZE);
    EXPECT_EQ(codeOf(kestsim::parseNs2(std::vector<std::uint8_t>(good.begin(), good.end() - 1))),
              COM_ERR_FILE_SIZE);
    EXPECT_EQ(codeOf(kestsim::parseNs2(damaged(0, 'X'))), COM_ERR_FILE_READ);
    EXPECT_EQ(codeOf(kestsim::parseNs2(damaged(8, 9))), COM_ERR_FILE_READ);  // format version
    EXPECT_EQ(codeOf(kestsim::parseNs2(damaged(314, 'X'))),
              COM_ERR_FILE_READ);  // extended header type
    // The 8 extended headers of 66 bytes follow the basic one, which puts the first data packet at
    // 314 + 528 = 842. Its first byte must be 1.
    EXPECT_EQ(codeOf(kestsim::parseNs2(damaged(314 + 66 * 8, 2))),
              COM_ERR_FILE_READ);  // packet mark
    // Byte 13 is the top byte of the little-endian header length, so 0x10 makes it more than 268
    // million.
    EXPECT_EQ(codeOf(kestsim::parseNs2(damaged(13, 0x10))),
              COM_ERR_FILE_SIZE);  // header length past the end
}

TEST(SampleFiles, CommittedSamplesAreTheGeneratorsOutput) {
    const char* env = std::getenv("KEST_TEST_SOURCE_DIR");
    // The environment variable, when set, takes the place of the path built into the test.
    const std::string dir = std::string(env ? env : KEST_TEST_SOURCE_DIR) + "/tools/sim/samples/";
    const char* hint = "regenerate with: kest-ens-sim --write-samples tools/sim/samples";
    // Compared inside EXPECT_TRUE so that a failure prints the hint and not the contents of both
    // files.
    EXPECT_TRUE(readFile(dir + kestsim::kSampleCsvName) == kestsim::sampleCsv()) << hint;
    const auto ns2 = kestsim::sampleNs2();
    EXPECT_TRUE(readFile(dir + kestsim::kSampleNs2Name) == std::string(ns2.begin(), ns2.end()))
        << hint;
    // Both hold the same values.
    const auto csv = std::get<kestsim::Recording>(kestsim::parseCsv(kestsim::sampleCsv()));
    // The CSV sample has 64 rows and the NS2 sample 100, so only the shared rows can be compared;
    // channel 3 stands for the others.
    EXPECT_EQ(csv.rows(), 64u);
    for (unsigned row = 0; row < 64; ++row)
        ASSERT_EQ(csv.samples[row * 8 + 3], kestsim::sampleValue(3, row));
}

class PlaybackTest : public DeviceFixture {
  protected:
    void SetUp() override {
        // Set before the base SetUp so that the device is set up with it; later changes to config
        // need rebuild(), as the sensing tests do.
        config.writeIntervalMs = 0;
        DeviceFixture::SetUp();
    }
    kesttest::TempDir data;  // the data folder
};

TEST_F(PlaybackTest, PlaysAFileFromTheDataFolderValueForValue) {
    data.write("rec.csv", "a,b\n10,-10\n20,-20\n30,-30\n");
    ASSERT_EQ(errorOf(SIMULATION_SET, SIMULATE_ENS_DATA_FROM_FILE, utf16("rec.csv")), 0u);
    EXPECT_EQ(model->sense().recordingPath(), data.file("rec.csv"));
    request(SENSE, SENSE_WRITE_SENSE_CH_CFG, Bytes{3, 0, 1, 2});  // 3 channels: the third gets 0
    // Marks where the stream output begins, so that replies already sent are not parsed again.
    const std::size_t from = sink.sent.size();
    request(STREAM, STREAM_START);
    // One set goes out at the start and one after each of the 4 ms, five in all. The file has
    // three rows, so sets four and five replay rows one and two.
    advance(Millis(4));
    std::vector<std::int16_t> values;
    for (const auto& t : parsed(from)) {
        if (t.header.sequenceNum != 0xFFFA) continue;
        for (const auto& m : t.messages) {
            for (std::size_t i = 0; i < m.payload.size() / 2; ++i) values.push_back(m.sample(i));
        }
    }
    const std::vector<std::int16_t> expected = {10, -10, 0,   20, -20, 0,   30, -30,
                                                0,  10,  -10, 0,  20,  -20, 0};
    EXPECT_EQ(values, expected);  // from the start again after the last line
}

TEST_F(PlaybackTest, AnswersMissingOrBrokenFilesWithFileErrors) {
    data.write("broken.csv", "1,2\n3\n");
    data.write("empty.csv", "");
    EXPECT_EQ(errorOf(SIMULATION_SET, SIMULATE_ENS_DATA_FROM_FILE, utf16("nothing.ns2")),
              COM_ERR_FILE_OPEN);
    EXPECT_EQ(errorOf(SIMULATION_SET, SIMULATE_ENS_DATA_FROM_FILE, utf16("broken.csv")),
              COM_ERR_FILE_READ);
    EXPECT_EQ(errorOf(SIMULATION_SET, SIMULATE_ENS_DATA_FROM_FILE, utf16("empty.csv")),
              COM_ERR_FILE_SIZE);
    EXPECT_EQ(errorOf(SIMULATION_SET, SIMULATE_ENS_DATA_FROM_FILE, utf16(data.path())),
              COM_ERR_FILE_OPEN);
    // A single byte is half a UTF-16 unit, so the request is refused before any file is looked
    // for.
    EXPECT_EQ(errorOf(SIMULATION_SET, SIMULATE_ENS_DATA_FROM_FILE, {0x41}),
              COM_ERR_PARM_OUT_OF_RANGE);
    // None of the failed attempts may leave a recording behind.
    EXPECT_EQ(model->sense().recording(), nullptr);
}
