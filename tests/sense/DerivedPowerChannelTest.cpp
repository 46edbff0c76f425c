// The derived power filter against an independent reference
// (tests/sense/dpc_reference.py computed the expected outputs), its coefficient
// sets and file, and the CSV reader it uses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sense/CsvFileReader.h"
#include "sense/DerivedPowerChannel.h"
#include "support/TempDir.h"

using ServerModel::CsvFileReader;
using ServerModel::DerivedPowerChannel;

namespace {
// The reference's input: ((n * 37) % 200 - 100) * 10.
std::vector<double> referenceInput() {
    std::vector<double> xs;
    // Values lie between -1000 and 990. 37 and 200 share no factor, so none of the 40 samples
    // repeats: -1000, -630, -260, 110 and so on.
    for (int n = 0; n < 40; ++n) xs.push_back(((n * 37) % 200 - 100) * 10.0);
    return xs;
}

struct ReferenceCase {
    int rate;
    std::vector<double> expected;
};
class DerivedPowerReference : public ::testing::TestWithParam<ReferenceCase> {};
}  // namespace

TEST_P(DerivedPowerReference, MatchesTheReferenceComputation) {
    DerivedPowerChannel dpc("/nonexistent/DPCFiltFile.csv");
    // The rate comes first, because set_filter looks for the name among the sets of the current
    // rate.
    dpc.setFilterRate(GetParam().rate);
    ASSERT_EQ(dpc.set_filter("15+-4"), 0);
    const auto xs = referenceInput();
    // The filter keeps state between calls, so one object must take the samples in order. An error
    // at one step carries into the later ones, which is why the assertion stops at the first.
    for (std::size_t i = 0; i < xs.size(); ++i)
        ASSERT_DOUBLE_EQ(dpc.calc_dpc(xs[i]), GetParam().expected[i]) << "step " << i;
}

// Makes one test for each rate, with suffixes such as at250Hz. The first output at 250 Hz, 0.3285,
// is also what the next test computes for +1000, as squaring drops the sign of the first input,
// -1000.
INSTANTIATE_TEST_SUITE_P(
    DerivedPower, DerivedPowerReference,
    ::testing::Values(
        ReferenceCase{
            250, {0.3285277070135874, 3.088353803391932,  11.572440312754505, 26.12195101248082,
                  43.65543338420939,  63.441881945179105, 88.72332515818805,  120.06122149074531,
                  153.883619507322,   187.90890365147186, 222.6623578947401,  258.89643534499726,
                  296.19932676149335, 335.1156899059939,  376.93884659846793, 420.80059416929276,
                  465.37072847132384, 511.1572657823249,  558.1105696639056,  604.890128063702,
                  650.8522212290675,  696.3866513658155,  742.0114451720948,  787.8206737655693,
                  834.5377796785042,  882.9599936530959,  932.2037902932626,  982.0421256802834,
                  1034.2508502436108, 1088.765449527503,  1143.334652218355,  1196.831319079884,
                  1249.6344457256685, 1302.236430178965,  1354.831360153582,  1408.5318608541447,
                  1464.4021794046914, 1521.3674005448627, 1577.7124536796584, 1633.7382871692387}},
        ReferenceCase{
            500, {0.02254299040951217, 0.2311856777483981, 0.9517190425229696, 2.3885021329046427,
                  4.4037866035755515,  6.675958986156016,  8.994650837146683,  11.314300906969148,
                  13.629979309698184,  15.935618291212222, 18.283663099829422, 20.774591977347825,
                  23.39830405248482,   26.05217446915091,  28.691711074797304, 31.327794874451865,
                  34.10256255566259,   37.27810261004815,  40.88874446351989,  44.70913405022842,
                  48.60505047047506,   52.66704071692727,  57.02981221939696,  61.61738242307754,
                  66.24826894571754,   70.8648677396912,   75.46623169791579,  80.09321170266348,
                  84.8544228779757,    89.75032469108089,  94.66366461993002,  99.53378638739947,
                  104.39341965907805,  109.29265428710666, 114.22530359535877, 119.1983599645076,
                  124.26534265921235,  129.40623020239107, 134.5530846475686,  139.80791334400496}},
        ReferenceCase{
            1000,
            {0.0014803814825484483, 0.015714890548114386, 0.06716587061217835, 0.17613121318629565,
             0.3404982890546986,    0.5379722955463941,   0.7459676610702055,  0.9595597910326,
             1.1867279051751631,    1.4309955138975419,   1.6855111007099928,  1.9419234145642619,
             2.2008657365581286,    2.4719336832467644,   2.7623297982455983,  3.0677395314250964,
             3.3794522378500127,    3.6958809282508667,   4.017599417410132,   4.340966018893997,
             4.6643186231553315,    4.995233751130898,    5.345964509127012,   5.716069483558875,
             6.093086204963389,     6.469974512130501,    6.849435487502964,   7.24900954273327,
             7.697115943411259,     8.201685295453775,    8.745925163318889,   9.320985435240564,
             9.943485851261382,     10.637712488655625,   11.3983699539737,    12.19421557347916,
             13.005494073686172,    13.83458882450504,    14.68888978413772,   15.56084113451011}}),
    [](const auto& info) { return "at" + std::to_string(info.param.rate) + "Hz"; });

TEST(DerivedPower, ANewFilterHasTheBuiltInSetsAndStartsAt250Hz) {
    DerivedPowerChannel dpc("/nonexistent/DPCFiltFile.csv");
    EXPECT_EQ(dpc.get_filter(), "15+-4");
    // Three sets are built in under this one name, for 250, 500 and 1000 Hz; the list shows only
    // those of the current rate.
    EXPECT_EQ(dpc.get_filter_list(), std::vector<std::string>{"15+-4"});
    EXPECT_EQ(dpc.FilterRate(), 250);
    EXPECT_EQ(dpc.coefficientSets().size(), 3u);
    // From rest the first step is LP_GAIN * (BP_GAIN * x)^2.
    const double bp = 0.09162836506365153 * 1000.0;
    // bp is about 91.63 and its square about 8395.8, which the low-pass gain brings to about
    // 0.3285. This holds only for the first sample, before the stages have any history.
    EXPECT_DOUBLE_EQ(dpc.calc_dpc(1000.0), 3.913020539914436e-05 * (bp * bp));
    dpc.setFilterRate(1000);
    EXPECT_EQ(dpc.set_filter("15+-4"), 0);
    EXPECT_EQ(dpc.currentSet().Rate, 1000);
    EXPECT_EQ(dpc.set_filter("nope"), -1);
    EXPECT_EQ(dpc.currentSet().Rate, 1000);
}

TEST(DerivedPower, AConstantInputSettlesToZero) {
    DerivedPowerChannel dpc("/nonexistent/DPCFiltFile.csv");
    double y = 1;
    // Starting from rest, the jump to 500 sets off a transient; a steady level lies outside the
    // band, so the output must decay to zero. At 250 Hz, 20000 samples are 80 seconds.
    for (int i = 0; i < 20000; ++i) y = dpc.calc_dpc(500.0);
    EXPECT_NEAR(y, 0.0, 1e-9);
}

TEST(DerivedPower, TheFileAddsSetsAndSkipsWhatDoesNotParse) {
    kesttest::TempDir dir;
    // A usable row has eight columns: a name, a whole-number rate and six coefficients. Three rows
    // are dropped: seven is a column short, badnum has an x among its numbers, and 25.0 is not a
    // whole number. Blanks around 500, a ninth column and a trailing comment do no harm, which
    // makes 3 built-in + 3 read = 6 sets.
    dir.write("DPCFiltFile.csv",
              "// name, rate, bp a1, bp a2, bp gain, lp a1, lp a2, lp gain\r\n"
              "\r\n"
              "15+-4,250,-1,0.5,0.25,-1.5,0.5,0.125\r\n"
              "alpha, 500 ,-1.25,0.5,0.1,-1.9,0.9,1e-5,extra\r\n"
              "seven,250,1,2,3,4,5\r\n"
              "badnum,250,1,2,x,4,5,6\r\n"
              "badrate,25.0,1,2,3,4,5,6\r\n"
              "\"quoted, name\",250,-1,0.5,0.25,-1.5,0.5,0.125 // a comment\r\n");
    DerivedPowerChannel dpc;  // the data folder's file
    const auto& sets = dpc.coefficientSets();
    ASSERT_EQ(sets.size(), 6u);
    EXPECT_EQ(sets[3].Name, "15+-4");
    EXPECT_EQ(sets[4].Name, "alpha");
    EXPECT_EQ(sets[4].Rate, 500);
    EXPECT_DOUBLE_EQ(sets[4].FILTER_BP_A1, -1.25);
    EXPECT_DOUBLE_EQ(sets[4].FILTER_LP_GAIN, 1e-5);
    EXPECT_EQ(sets[5].Name, "quoted, name");
    // Rate 250 is current, so alpha at 500 is missing, while the name found both built in and in
    // the file is listed twice.
    EXPECT_EQ(dpc.get_filter_list(), (std::vector<std::string>{"15+-4", "15+-4", "quoted, name"}));
    // The built-in set comes first and wins.
    ASSERT_EQ(dpc.set_filter("15+-4"), 0);
    EXPECT_DOUBLE_EQ(dpc.currentSet().FILTER_BP_A1, -1.6977370186004996);
    dpc.setFilterRate(500);
    ASSERT_EQ(dpc.set_filter("alpha"), 0);
    EXPECT_DOUBLE_EQ(dpc.currentSet().FILTER_BP_GAIN, 0.1);
}

TEST(DerivedPower, AFileThatIsNotARegularFileIsRefusedAtOnce) {
    kesttest::TempDir dir;
    // Opening a FIFO to read normally blocks until a writer comes, and none does here; without the
    // refusal the test would hang.
    ASSERT_EQ(::mkfifo(dir.file("fifo.csv").c_str(), 0600), 0);
    // /dev/zero delivers zero bytes without end and never a newline. Reached through a link, it
    // shows that the target's type counts and not the link's.
    std::filesystem::create_symlink("/dev/zero", dir.file("zero.csv"));
    for (const char* name : {"fifo.csv", "zero.csv"}) {
        DerivedPowerChannel dpc(dir.file(name));
        EXPECT_EQ(dpc.coefficientSets().size(), 3u) << name;  // the built-in sets only
        EXPECT_EQ(dpc.get_filter(), "15+-4") << name;
    }
}

TEST(DerivedPower, NumbersUseThePointWhateverTheLocale) {
    kesttest::TempDir dir;
    dir.write("c.csv", "loc,250,-1.5,0.25,0.125,-1.75,0.5,2.5e-3\n");
    const char* old = std::setlocale(LC_ALL, nullptr);
    // Copied at once, because a later setlocale call may overwrite the string that old points to.
    const std::string saved = old ? old : "C";
    // Where no such locale is installed the file is read in the C locale.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) std::setlocale(LC_ALL, "fr_FR.UTF-8");
    // In these locales the comma is the decimal mark, so a locale-bound parser would stop at the
    // point and read -1.5 as -1.
    DerivedPowerChannel dpc(dir.file("c.csv"));
    // Restored before the assertions, since a failing ASSERT returns and would leave the locale
    // set for later tests.
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_EQ(dpc.coefficientSets().size(), 4u);
    EXPECT_DOUBLE_EQ(dpc.coefficientSets()[3].FILTER_BP_A1, -1.5);
    EXPECT_DOUBLE_EQ(dpc.coefficientSets()[3].FILTER_LP_GAIN, 2.5e-3);
}

namespace {
std::vector<std::vector<std::string>> rows(const std::string& text,
                                           CsvFileReader::EmptyLineBehavior rule) {
    std::istringstream in(text);
    CsvFileReader reader(in, rule);
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> row;
    // The limit of 100 rows turns a reader that never reports the end into a failed comparison
    // instead of an endless loop. row is reused, so readRow has to replace its old content.
    for (int guard = 0; guard < 100 && reader.readRow(row); ++guard) out.push_back(row);
    return out;
}
using Rows = std::vector<std::vector<std::string>>;
}  // namespace

TEST(CsvFileReader, ColumnsQuotesAndComments) {
    using R = CsvFileReader::EmptyLineBehavior;
    EXPECT_EQ(rows("a, b ,c\n", R::Ignore), (Rows{{"a", " b ", "c"}}));
    EXPECT_EQ(rows("a,\n", R::Ignore), (Rows{{"a", ""}}));
    EXPECT_EQ(rows("\"x,y\",\"say \"\"hi\"\"\"\n", R::Ignore), (Rows{{"x,y", "say \"hi\""}}));
    EXPECT_EQ(rows("\"ab\"cd,e\n", R::Ignore), (Rows{{"abcd", "e"}}));
    EXPECT_EQ(rows("\"two\nlines\",z\n", R::Ignore), (Rows{{"two\nlines", "z"}}));
    // The comment mark ends the line even here, so the open quote is closed with it and column d
    // is lost.
    EXPECT_EQ(rows("a,\"b//c\",d\n", R::Ignore), (Rows{{"a", "b"}}));  // also inside quotes
    EXPECT_EQ(rows("// only a comment\nq\n", R::Ignore), (Rows{{"q"}}));
}

TEST(CsvFileReader, EmptyLineRules) {
    using R = CsvFileReader::EmptyLineBehavior;
    // One empty line between two rows tells the four rules apart: it is skipped, gives a row
    // without columns, gives a row with one empty column, or ends the input so that b is not
    // returned.
    const std::string text = "a\n\nb\n";
    EXPECT_EQ(rows(text, R::Ignore), (Rows{{"a"}, {"b"}}));
    EXPECT_EQ(rows(text, R::NoColumns), (Rows{{"a"}, {}, {"b"}}));
    EXPECT_EQ(rows(text, R::EmptyColumn), (Rows{{"a"}, {""}, {"b"}}));
    EXPECT_EQ(rows(text, R::EndOfFile), (Rows{{"a"}}));
}
