// kest-demo: a session with the ENS emulator through the C functions of
// libKestLib.so, as a lab program would run one: start, configuration, a few
// seconds of sensing (samples received, lost and duplicated, and a plot of a
// few channels as an SVG file in the data folder), stop. Usage:
//   kest-demo [experiment-configuration-file]
// The library launches kest-ens-sim from its own folder; the WiFi port is chosen
// by the system so the demonstration never collides with another program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kestlib.h"

namespace {
// Raised only by step(); main turns any value above 0 into exit status 1, after running the
// remaining steps.
int failures = 0;

// The pointer starts as null, so a code for which the library sets no text comes out as "?"
// instead of building a string from null.
std::string codeText(int code) {
    const char* text = nullptr;
    getReturnValueString(code, &text);
    return text ? text : "?";
}

// A plot of the first channels over the sets read: one panel per channel with
// its axes (device time in s, values in the device's digital units), scaled to
// the values seen. Channels are numbered from 1, as the library names a
// channel its configuration file leaves unnamed. Plain SVG, no library needed.
bool writeSvgPlot(const std::string& path, const std::vector<std::vector<short>>& sets,
                  const std::vector<unsigned>& tics, int channels) {
    constexpr int width = 900, left = 90, right = 20, top = 30, panel = 150, gap = 40;
    // Each channel takes its panel and a gap: four channels give 30 + 4 * 190 + 20 = 810.
    const int height = top + channels * (panel + gap) + 20;
    std::ofstream out(path);
    // Besides an unwritable path, this stops empty input before front(), back() and sets[0] are
    // used, and unequal lengths before tics is indexed by the set number.
    if (!out || sets.empty() || tics.size() != sets.size()) return false;
    // Tics are milliseconds in unsigned arithmetic, so the difference stays right if the counter
    // wraps between the first and last set. 500 consecutive tics span 499 ms, or 0.499 s.
    const double seconds = static_cast<double>(tics.back() - tics.front()) / 1000.0;
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << left << "\" y=\"18\" font-size=\"14\">Sense samples from the emulator ("
        << sets.size() << " sets)</text>\n";
    static const char* colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd"};
    const double plotWidth = width - left - right;
    for (int c = 0; c < channels; ++c) {
        short lo = sets[0][c], hi = sets[0][c];
        for (const auto& s : sets) {
            lo = std::min(lo, s[c]);
            hi = std::max(hi, s[c]);
        }
        // A channel that never changes has hi equal to lo; the minimum of 1 avoids dividing by
        // zero and draws it flat along the bottom of its panel.
        const double span = std::max(1, hi - lo);
        // The panel of channel index 1 runs from 30 + 190 + 10 = 230 down to 380.
        const double y0 = top + c * (panel + gap) + 10.0, y1 = y0 + panel;
        // Axes: the frame, the value range on the left, the time below.
        out << "<rect x=\"" << left << "\" y=\"" << y0 << "\" width=\"" << plotWidth
            << "\" height=\"" << panel << "\" fill=\"none\" stroke=\"#444\"/>\n"
            << "<text x=\"" << left - 6 << "\" y=\"" << y0 + 4 << "\" text-anchor=\"end\">" << hi
            << "</text>\n<text x=\"" << left - 6 << "\" y=\"" << y1 << "\" text-anchor=\"end\">"
            << lo << "</text>\n<text x=\"14\" y=\"" << (y0 + y1) / 2
            << "\" text-anchor=\"middle\" transform=\"rotate(-90 14 " << (y0 + y1) / 2
            << ")\">channel " << c + 1 << " (digital units)</text>\n";
        // Five ticks split the time span in quarters: the plot is 790 wide, so k = 2 lands at 90 +
        // 395 = 485 and is labelled with half of the seconds.
        for (int k = 0; k <= 4; ++k) {
            const double x = left + plotWidth * k / 4.0;
            char tick[32];
            std::snprintf(tick, sizeof tick, "%.2f", seconds * k / 4.0);
            out << "<line x1=\"" << x << "\" y1=\"" << y1 << "\" x2=\"" << x << "\" y2=\"" << y1 + 4
                << "\" stroke=\"#444\"/><text x=\"" << x << "\" y=\"" << y1 + 16
                << "\" text-anchor=\"middle\">" << tick << "</text>\n";
        }
        out << "<text x=\"" << left + plotWidth << "\" y=\"" << y1 + 30
            << "\" text-anchor=\"end\">device time (s)</text>\n";
        out << "<polyline fill=\"none\" stroke=\"" << colours[c % 4]
            << "\" stroke-width=\"1\" points=\"";
        for (std::size_t i = 0; i < sets.size(); ++i) {
            // With a single set, or equal first and last tics, seconds is 0 and the point goes to
            // the left edge instead of dividing by zero. Otherwise x follows the tic, not the set
            // number, so lost sets show as wider steps.
            const double x =
                left +
                plotWidth * (seconds > 0 ? (tics[i] - tics.front()) / 1000.0 / seconds : 0.0);
            // SVG counts y downwards, so the fraction is inverted: hi lands on y0 and lo on y1.
            // With lo -100 and hi 300, a value of 200 is 0.75 of the span and sits 37.5 below the
            // top.
            const double y = y0 + panel * (1.0 - (sets[i][c] - lo) / span);
            out << x << "," << y << " ";
        }
        out << "\"/>\n";
    }
    out << "</svg>\n";
    return static_cast<bool>(out);
}

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Reports one step and hands `ok` back, so the caller can print details only on success. The code
// serves only the failure text; checks that have no library code of their own pass 0.
bool step(const char* what, int code, bool ok) {
    std::printf("  %-44s %s\n", what, ok ? "ok" : ("FAILED, " + codeText(code)).c_str());
    if (!ok) {
        std::printf("      library says: %s\n", getLastDebugString());
        ++failures;
    }
    return ok;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string config = argc > 1 ? argv[1] : "examples/example_config.kcfg";
    int major = 0, minor = 0, build = 0;

    std::printf("KestLib demonstration with the ENS emulator\n\n");
    getSoftwareVersion(&major, &minor, &build);
    std::printf("Library version %d.%d.%d\n", major, minor, build);
    configureDiagnosticOutput(2);

    std::printf("\nStarting a session over WiFi with the emulator:\n");
    configureEnsPortNumber(0);
    int rc = startEnsCommunicationSession(1, 0, 0, 10000);
    // Two results count as a start: 0 and the unconfirmed success code. Only this step ends the
    // program early, since all later ones need the session.
    if (!step("session started", rc, rc == UNCONFIRMED_SESSION_STARTED_SUCCESS || rc == 0)) {
        std::printf(
            "\nThe session could not be started; see the log KestLibDiagnositicOutput.txt.\n");
        stopEnsSimulator();
        return 1;
    }
    rc = getFirmwareVersion(&major, &minor, &build);
    if (step("device firmware version read", rc, rc == 0))
        std::printf("      the device runs firmware %d.%d\n", major, minor);

    std::printf("\nLoading the experiment configuration %s:\n", config.c_str());
    rc = configureExperiment(config.c_str());
    if (step("configuration loaded", rc, rc == 0)) {
        const char *version = nullptr, *experiment = nullptr, *subject = nullptr;
        getConfigFileVersion(&version);
        getExperimentId(&experiment);
        getSubjectId(&subject);
        std::printf("      experiment \"%s\", subject \"%s\" (file format %s)\n", experiment,
                    subject, version);
    }

    std::printf("\nStimulating channel StimB of the configuration:\n");
    // Frequencies are in thousandths of a hertz, as the division by 1000.0 below shows: 130000 is
    // 130 Hz and 6301 is 6.301 Hz. Four pulses take about 31 ms of a burst period of about 159 ms.
    int amp = 1000, pw = 100, freq = 130000, pulses = 4, burst = 6301;
    rc = setWaveformName("demo", &amp, &pw, &freq, &pulses, &burst);
    if (step("waveform \"demo\" defined", rc, rc == 0))
        std::printf("      %d uA, %d us, %.3f Hz pulses, %d per burst, bursts at %.3f Hz\n", amp,
                    pw, freq / 1000.0, pulses, burst / 1000.0);
    rc = assignWaveformToChannel("demo", "StimB");
    step("waveform assigned to StimB", rc, rc == 0);
    rc = stimulateForDuration("StimB", 500, 100);
    if (step("started for 500 ms after a 100 ms delay", rc, rc == 0)) {
        // The device reports the slot busy while it runs and free after its stop.
        int busy = 0, free = 4;
        bool running = false;
        // Up to 200 looks with 10 ms between them, about 2 s, which leaves room for the 100 ms
        // start delay. Both values must agree: the channel is busy and one of the four slots is
        // taken.
        for (int i = 0; i < 200 && !running; ++i) {
            isBusy("StimB", &busy);
            numWaveformsAvailable(&free);
            running = busy == 1 && free == 3;
            if (!running) sleepMs(10);
        }
        if (step("the device runs it: the slot is busy", 0, running))
            std::printf("      isBusy(StimB) = %d, %d of 4 waveform slots free\n", busy, free);
        bool done = false;
        // About 3 s at most, against the 500 ms the stimulation lasts.
        for (int i = 0; i < 300 && !done; ++i) {
            isBusy("StimB", &busy);
            numWaveformsAvailable(&free);
            done = busy == 0 && free == 4;
            if (!done) sleepMs(10);
        }
        if (step("its delayed stop ran: the slot is free", 0, done))
            std::printf("      isBusy(StimB) = %d, %d of 4 waveform slots free\n", busy, free);
    }
    rc = stopAllStim(1000);
    step("every slot stopped", rc, rc == 0);

    std::printf("\nSensing for three seconds (1000 Hz, 2 sets per packet):\n");
    rc = configureSense(2, 2);
    step("sensing configured", rc, rc == 0);
    rc = startSensing(3000);
    step("stream started", rc, rc == 0);
    // The configuration file names the sense channels a sample set holds.
    int channels = 8;
    std::vector<unsigned> tics(1000);
    std::vector<short> values(1000 * 256);
    std::vector<std::vector<short>> plotted;
    std::vector<unsigned> plottedTics;
    unsigned long received = 0, gaps = 0, repeats = 0;
    unsigned last = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        // Goes in as the most sets wanted and is then used as the number delivered, so it has to
        // be set again on every pass.
        unsigned n = 200;
        rc = getNextSampleSet(channels, &n, tics.data(), values.data(), 100);
        // The test for 8 allows this switch once; the same error with 256 falls through to the
        // break below.
        if (rc == SENSE_CHANNEL_COUNT_ERROR && channels == 8) {
            channels = 256;  // a file with another channel count: read them all
            continue;
        }
        if (rc != 0 && rc != 1) break;
        for (unsigned i = 0; i < n; ++i) {
            // The first set has no predecessor to compare with. After tic 41, a tic of 45 adds 45
            // - 41 - 1 = 3 lost sets, and another 41 counts as a duplicate. Since last + 1 wraps
            // like the tic does, going from 4294967295 to 0 is no gap.
            if (received > 0) {
                if (tics[i] == last)
                    ++repeats;
                else if (tics[i] != last + 1)
                    gaps += tics[i] - last - 1;
            }
            last = tics[i];
            ++received;
            // Keeps the first 500 sets, about half a second at 1000 Hz, and at most four values of
            // each. Set i begins at i * channels in the flat buffer.
            if (plotted.size() < 500) {
                plotted.emplace_back(values.begin() + i * channels,
                                     values.begin() + i * channels + std::min(channels, 4));
                plottedTics.push_back(tics[i]);
            }
        }
    }
    step("samples read", rc, rc == 0 || rc == 1);
    rc = stopSensing(1000);
    step("stream stopped", rc, rc == 0);
    std::printf(
        "      %lu sample sets received, %lu lost and %lu duplicated on the way to this\n"
        "      program; the library counted %d dropped and %d duplicated from the tics\n",
        received, gaps, repeats, t_getDroppedSampleCount(), t_getDuplicatedSampleCount());
    const char* dataDir = std::getenv("KEST_DATA_DIR");
    const std::string plot = std::string(dataDir ? dataDir : ".") + "/demo-sense-plot.svg";
    // The plot is written while the arguments are evaluated, before step() prints. If no set
    // arrived, writeSvgPlot returns false and this counts as a failed step.
    if (step("plot of the first 500 ms written", 0,
             writeSvgPlot(plot, plotted, plottedTics, std::min(channels, 4))))
        std::printf("      %s\n", plot.c_str());

    std::printf("\nEnding the session:\n");
    // The session goes first: its stop resets the device, so the emulator must still be running.
    rc = stopEnsCommunicationSession(5000);
    step("session stopped (device reset)", rc, rc == 0);
    rc = stopEnsSimulator();
    step("emulator stopped", rc, rc == 0);

    std::printf("\n%s\n", failures == 0 ? "Everything worked." : "Some steps failed (see above).");
    return failures == 0 ? 0 : 1;
}
