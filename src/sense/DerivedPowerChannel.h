#pragma once
// Derived power channel: one sense channel turned into a slowly varying power
// figure - a second-order band-pass filter, squaring, and a second-order
// low-pass filter - with coefficient sets built in for the 15 +- 4 Hz band at
// 1000, 500 and 250 Hz and more read from "DPCFiltFile.csv" (rows of Name,
// Rate, BP_A1, BP_A2, BP_GAIN, LP_A1, LP_A2, LP_GAIN; numbers use "." as the
// decimal separator whatever the process locale).
//
// The filter keeps its state across calls, so it must see consecutive samples
// of one channel; one thread at a time.

#include <string>
#include <vector>

#include "base/KestLogger.h"

namespace ServerModel {

class DerivedPowerChannelBase {
  public:
    explicit DerivedPowerChannelBase(int aRate = 250);
    virtual ~DerivedPowerChannelBase() = default;

    virtual int set_filter(const std::string& Name) = 0;
    virtual std::string get_filter() const = 0;
    virtual std::vector<std::string> get_filter_list() const = 0;
    virtual double calc_dpc(double x_dpc) = 0;

    int FilterRate() const { return DPCFilterRate; }
    void setFilterRate(int rate) { DPCFilterRate = rate; }

  protected:
    int DPCFilterRate;
};

struct DPCfilterCoefficients {
    std::string Name;
    int Rate = 0;
    double FILTER_BP_A1 = 0, FILTER_BP_A2 = 0, FILTER_BP_GAIN = 0;
    double FILTER_LP_A1 = 0, FILTER_LP_A2 = 0, FILTER_LP_GAIN = 0;
};

class DerivedPowerChannel final : public DerivedPowerChannelBase {
  public:
    static constexpr const char* DEFAULT_FILE_NAME = "DPCFiltFile.csv";
    // Larger coefficient files are refused (real ones hold a few lines).
    static constexpr std::size_t MAXIMUM_COEFFICIENT_FILE_SIZE = 1024 * 1024;
    static const std::vector<DPCfilterCoefficients>& builtInSets();

    // The data folder's DPCFiltFile.csv.
    DerivedPowerChannel();
    explicit DerivedPowerChannel(const std::string& aCoefficientFileName);

    // Resets the state and the set list (built-in sets, the current one the
    // last of them, then the file's sets). A file that cannot be opened, is not
    // a regular file or is larger than MAXIMUM_COEFFICIENT_FILE_SIZE adds
    // nothing (and is refused at once).
    void initialize(const std::string& aCoefficientFileName);

    int set_filter(const std::string& Name) override;
    std::string get_filter() const override { return currFilt_.Name; }
    std::vector<std::string> get_filter_list() const override;
    double calc_dpc(double x_dpc) override;

    const std::vector<DPCfilterCoefficients>& coefficientSets() const { return DPCcoefficients_; }
    const DPCfilterCoefficients& currentSet() const { return currFilt_; }

  private:
    void resetState();
    double bandPass(double x0);
    double lowPass(double x0);

    std::string DPCFiltFile_;
    std::vector<DPCfilterCoefficients> DPCcoefficients_;
    DPCfilterCoefficients currFilt_;
    double xt1_bp = 0, xt2_bp = 0, yt1_bp = 0, yt2_bp = 0;
    double xt1_Lp = 0, xt2_Lp = 0, yt1_Lp = 0, yt2_Lp = 0;
};

}  // namespace ServerModel
