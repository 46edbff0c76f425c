/*
 * Computes a running power value from single samples, using filter coefficients chosen by name and
 * rate. The sets are a built-in list followed by rows parsed from a CSV file, and the chosen one
 * is copied into currFilt_. Each sample passes through the band-pass, is squared and passes
 * through the low-pass, each filter keeping its last two inputs and outputs. Choosing a set or
 * initializing again zeroes that history.
 */
#include "sense/DerivedPowerChannel.h"

#include <charconv>
#include <optional>
#include <sstream>

#include "base/DataFolder.h"
#include "base/RegularFile.h"
#include "sense/CsvFileReader.h"

namespace ServerModel {
namespace {
KestLib::Logger& baseLog() {
    static KestLib::Logger& l =
        KestLib::KestLogger::getLogger("ServerModel.DerivedPowerChannelBase");
    return l;
}
KestLib::Logger& log() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("ServerModel.DerivedPowerChannel");
    return l;
}

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Whole-column numbers in the C format, independent of the process locale.
template <class T>
std::optional<T> number(std::string_view text) {
    // from_chars accepts neither leading blanks nor a plus sign, so both are removed first: " +250
    // " gives 250. The end check rejects trailing text such as "250x".
    text = trimmed(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}
}  // namespace

DerivedPowerChannelBase::DerivedPowerChannelBase(int aRate) : DPCFilterRate(aRate) {}

// The order matters: initialize takes the last entry as the current set, and 250 Hz is also the
// rate both constructors pass to the base. All three share one name, so only the rate tells them
// apart.
const std::vector<DPCfilterCoefficients>& DerivedPowerChannel::builtInSets() {
    static const std::vector<DPCfilterCoefficients> sets = {
        {"15+-4", 1000, -1.9429119586650583, 0.95095678150107, 0.02452160924946504,
         -1.995557124345789, 0.9955669720659748, 2.4619300464140628e-06},
        {"15+-4", 500, -1.8728403916061938, 0.9042035937390211, 0.04789820313048943,
         -1.9911142922016536, 0.9911535958689354, 9.825916820482034e-06},
        {"15+-4", 250, -1.6977370186004996, 0.8167432698726969, 0.09162836506365153,
         -1.9822289297925286, 0.9823854506141253, 3.913020539914436e-05},
    };
    return sets;
}

DerivedPowerChannel::DerivedPowerChannel() : DerivedPowerChannelBase(250) {
    baseLog().debug("DerivedPowerChannelBase() constructor called!!");
    log().debug("DerivedPowerChannel() constructor called!!");
    initialize(KestLib::dataFilePath(DEFAULT_FILE_NAME));
}

DerivedPowerChannel::DerivedPowerChannel(const std::string& aCoefficientFileName)
    : DerivedPowerChannelBase(250) {
    baseLog().debug("DerivedPowerChannelBase(aRate = 250) constructor called!!");
    log().debug("DerivedPowerChannel(aCoefficientFileName = {}) constructor called!!",
                aCoefficientFileName);
    initialize(aCoefficientFileName);
}

// Starts from the built-in sets and picks the current one before any file row is added, so the
// file can extend the choice but never changes the default.
void DerivedPowerChannel::initialize(const std::string& aCoefficientFileName) {
    DPCFiltFile_ = aCoefficientFileName;
    resetState();
    DPCcoefficients_ = builtInSets();
    currFilt_ = DPCcoefficients_.back();
    // Only a regular file of bounded size: a FIFO or a device in its place would
    // block or never end. Without a usable file the built-in sets stay.
    std::optional<std::string> text;
    try {
        text = KestLib::readRegularFile(aCoefficientFileName, MAXIMUM_COEFFICIENT_FILE_SIZE);
    } catch (const KestLib::FileRefused& e) {
        log().error("The coefficient file {} is not read: {}", aCoefficientFileName, e.what());
    }
    if (!text) return;
    std::istringstream in(*text);
    CsvFileReader reader(in, CsvFileReader::EmptyLineBehavior::Ignore);
    std::vector<std::string> row;
    while (reader.readRow(row)) {
        // Short rows are skipped and columns past the eighth ignored. A heading row drops out too,
        // since its Rate column is not a number.
        if (row.size() < 8) continue;
        DPCfilterCoefficients c;
        // The name is kept with its blanks, and set_filter compares it exactly.
        c.Name = row[0];
        const auto rate = number<int>(row[1]);
        // The pointers follow the column order, so row[2] fills FILTER_BP_A1 and row[7]
        // FILTER_LP_GAIN. One bad number drops the whole row.
        double* fields[] = {&c.FILTER_BP_A1, &c.FILTER_BP_A2, &c.FILTER_BP_GAIN,
                            &c.FILTER_LP_A1, &c.FILTER_LP_A2, &c.FILTER_LP_GAIN};
        bool ok = rate.has_value();
        for (int i = 0; ok && i < 6; ++i) {
            const auto v = number<double>(row[2 + i]);
            ok = v.has_value();
            if (ok) *fields[i] = *v;
        }
        if (!ok) continue;
        c.Rate = *rate;
        DPCcoefficients_.push_back(std::move(c));
    }
}

std::vector<std::string> DerivedPowerChannel::get_filter_list() const {
    std::vector<std::string> names;
    for (const auto& c : DPCcoefficients_)
        if (c.Rate == DPCFilterRate) names.push_back(c.Name);
    return names;
}

// The first match wins, and built-in sets come first, so a file row that repeats a built-in name
// and rate is listed but not selected. A changed filter rate takes effect only through this call.
// Without a match it returns -1 and keeps the current set and its history.
int DerivedPowerChannel::set_filter(const std::string& Name) {
    for (const auto& c : DPCcoefficients_) {
        if (c.Name == Name && c.Rate == DPCFilterRate) {
            currFilt_ = c;
            resetState();
            return 0;
        }
    }
    return -1;
}

void DerivedPowerChannel::resetState() {
    xt1_bp = xt2_bp = yt1_bp = yt2_bp = 0;
    xt1_Lp = xt2_Lp = yt1_Lp = yt2_Lp = 0;
}

// The input side uses x0 minus the input two samples back, so a constant offset cancels. With the
// 250 Hz set, inputs 1, 1 after a reset give about 0.0916, then 0.0916 + 1.6977 * 0.0916 = 0.2472.
double DerivedPowerChannel::bandPass(double x0) {
    const double y0 = currFilt_.FILTER_BP_GAIN * (x0 - xt2_bp) - currFilt_.FILTER_BP_A1 * yt1_bp -
                      currFilt_.FILTER_BP_A2 * yt2_bp;
    // The older value moves first; the other way round both slots would hold the newest sample.
    xt2_bp = xt1_bp;
    xt1_bp = x0;
    yt2_bp = yt1_bp;
    yt1_bp = y0;
    return y0;
}

// Weights the inputs 1, 2, 1. For a constant input the gain is 4 * GAIN / (1 + A1 + A2), which is
// 1 for the built-in 250 Hz set.
double DerivedPowerChannel::lowPass(double x0) {
    const double y0 = currFilt_.FILTER_LP_GAIN * (x0 + 2 * xt1_Lp + xt2_Lp) -
                      currFilt_.FILTER_LP_A1 * yt1_Lp - currFilt_.FILTER_LP_A2 * yt2_Lp;
    xt2_Lp = xt1_Lp;
    xt1_Lp = x0;
    yt2_Lp = yt1_Lp;
    yt1_Lp = y0;
    return y0;
}

// Call it exactly once per sample, since each call advances both filters. A sine of amplitude 2
// leaving the band-pass has a mean square of 2, and the low-pass settles around that.
double DerivedPowerChannel::calc_dpc(double x_dpc) {
    const double b = bandPass(x_dpc);
    const double s = b * b;
    return lowPass(s);
}

}  // namespace ServerModel
