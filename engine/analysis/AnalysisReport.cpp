/*
 * Turns a finished MixMetrics into the JSON of an analysis report. metricsJson flattens the
 * numbers, including the four coarse shares and the eight named band shares. recommendationsJson
 * applies fixed thresholds in a fixed order and builds a list of advice objects. The clipping and
 * headroom entries carry an action, a session.setMaster call whose gain is derived from the master
 * gain passed in, and cutNumber formats the numbers shown inside the explanation texts.
 */
#include "engine/analysis/AnalysisReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quenlar::engine {

using json = nlohmann::json;

// Truncates rather than rounds: -8.1234567 prints as "-8.123457", and k = 5 keeps "-8.12". k
// counts the sign and the point, so how many digits show depends on the magnitude; a k longer than
// the text keeps all of it.
std::string cutNumber(double x, std::size_t k) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", x);
    return std::string(text).substr(0, k);
}

json spectral8Json(const MixMetrics& m) {
    json bands = json::object();
    for (std::size_t k = 0; k < kBandNames.size(); ++k)
        bands[kBandNames[k]] = m.bandShare[k];
    return bands;
}

json metricsJson(const MixMetrics& m) {
    return {
        {"peak", m.peak},
        {"peakDb", m.peakDb},
        {"truePeak", m.truePeak},
        {"truePeakDb", m.truePeakDb},
        {"rms", m.rms},
        {"rmsDb", m.rmsDb},
        {"lufsApprox", m.lufsApprox},
        {"crestDb", m.crestDb},
        {"headroomDb", m.headroomDb},
        {"correlation", m.correlation},
        {"stereoWidth", m.stereoWidth},
        {"clippedSamples", m.clippedFrames},
        {"centroidHz", m.centroidHz},
        {"lra", m.lra},
        {"shortTermLufs", m.shortTermLufs},
        {"shortTermHopSeconds", 1.0},
        {"spectral",
         {{"lowShare", m.lowShare},
          {"lowMidShare", m.lowMidShare},
          {"highMidShare", m.highMidShare},
          {"highShare", m.highShare}}},
        {"spectral8", spectral8Json(m)},
    };
}

namespace {

json recommendation(const char* id, const char* category, const char* severity, double confidence,
                    const char* title, std::string explanation) {
    return {{"id", id},         {"category", category}, {"severity", severity}, {"confidence", confidence},
            {"title", title}, {"explanation", std::move(explanation)}};
}

json setMasterAction(float gain) {
    return {{"method", "session.setMaster"}, {"params", {{"gain", gain}}}};
}

} // namespace

json recommendationsJson(const MixMetrics& m, float masterGain, std::size_t strips) {
    json list = json::array();
    // Clipping takes priority over the headroom check, so a clipped mix gets only the clipping
    // entry. Example: masterGain 1 and peakDb +2 give the factor 10^(-3/20) ≈ 0.708, and 0.708 is
    // proposed; a peak of +30 dB would give about 0.03, which is raised to the 0.05 floor.
    if (m.clippedFrames > 0) {
        // Enough cut to bring the peak to -1 dBFS, never below 0.05.
        const float gain =
            std::max(masterGain * std::pow(10.0f, -(static_cast<float>(m.peakDb) + 1.0f) / 20.0f), 0.05f);
        json r = recommendation("clipping", "levels", "high", 0.95, "The mix is clipping",
                                std::to_string(m.clippedFrames) +
                                    " samples exceed 0 dBFS. Reduce the master gain to restore ~1 dB of headroom.");
        r["action"] = setMasterAction(gain);
        list.push_back(std::move(r));
    } else if (m.peakDb > -1.0) {
        json r = recommendation("headroom", "levels", "medium", 0.7, "Very little headroom",
                                "Peak level is within 1 dB of full scale; leave headroom for mastering.");
        r["action"] = setMasterAction(masterGain * 0.85f);
        list.push_back(std::move(r));
    }
    // The loudness checks exclude each other, and values from -24 to -9 add nothing. The texts cut
    // the value to 5 or 6 characters, so -7.25 appears as "-7.25" and -30.5 as "-30.50".
    if (m.lufsApprox > -9.0)
        list.push_back(recommendation("too-loud", "loudness", "medium", 0.75, "Mix is very loud",
                                      "Integrated loudness \u2248 " + cutNumber(m.lufsApprox, 5) +
                                          " LUFS (approx). Streaming platforms normalize to about -14 LUFS; "
                                          "consider trimming the master."));
    else if (m.lufsApprox < -24.0)
        list.push_back(recommendation("too-quiet", "loudness", "low", 0.6, "Mix is quiet",
                                      "Integrated loudness \u2248 " + cutNumber(m.lufsApprox, 6) +
                                          " LUFS (approx); raising the master would better use the available "
                                          "range."));
    // Also requires side energy above 1e-9, so material with next to no L−R difference is never
    // flagged as out of phase.
    if (m.correlation < 0.2 && m.sideEnergy > 1e-9)
        list.push_back(recommendation("phase", "stereo", "high", 0.8, "Possible phase issues",
                                      "Left/right correlation is low (" + cutNumber(m.correlation, 5) +
                                          "); the mix may lose energy in mono playback."));
    // The narrow warning needs at least two tracks or buses in the measured graph.
    if (m.stereoWidth < 0.05 && strips > 1)
        list.push_back(recommendation("narrow", "stereo", "low", 0.5, "Mix is nearly mono",
                                      "Stereo width is minimal; consider panning sources apart."));
    if (m.lowShare > 0.6)
        list.push_back(recommendation("low-heavy", "tonal", "medium", 0.65, "Low-end heavy balance",
                                      "Over 60% of spectral energy sits below 120 Hz; a low-shelf cut on the "
                                      "master could restore balance."));
    if (m.highShare > 0.5)
        list.push_back(recommendation("bright", "tonal", "medium", 0.6, "Very bright balance",
                                      "Over half of the spectral energy sits above 5 kHz."));
    // Skipped when frames clipped, so a clipped mix gets no second, dynamics entry. Example:
    // peakDb -1 and rmsDb -5 give crest 4, shown as "4.00".
    if (m.crestDb < 6.0 && m.clippedFrames == 0)
        list.push_back(recommendation("crushed", "dynamics", "low", 0.55, "Low dynamic range",
                                      "Crest factor is " + cutNumber(m.crestDb, 4) +
                                          " dB; heavy limiting or dense material leaves little transient "
                                          "contrast."));
    return list;
}

} // namespace quenlar::engine
