#pragma once
// The analysis family: "analysis.run", "analysis.compare", "analysis.history"
// and "analysis.release", as free functions over what they need of the engine.
// Main thread. Renders hold the analysis render mutex, never the core mutex.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace quenlar::engine {

struct GraphSnapshot;
class MixAnalysis;

// What the analysis commands take from the engine. The commands lock
// coreMutex themselves; the callbacks expect it held.
struct AnalysisContext {
    std::mutex& coreMutex;
    MixAnalysis& jobs;
    const char* engineVersion; // written into every report
    std::function<std::int64_t()> sessionEnd; // latest end of an active clip, 0 without clips
    // A graph of the session with processors of its own (a fresh offline build).
    std::function<std::shared_ptr<const GraphSnapshot>()> buildFreshGraph;
    std::function<std::uint64_t()> revision;
    std::function<double()> sampleRate;
    std::function<float()> masterGain; // the project's master fader gain
};

using AnalysisFunction = nlohmann::json (*)(AnalysisContext&, const nlohmann::json& params, std::string& code,
                                            std::string& message);

struct AnalysisCommand {
    const char* method;
    AnalysisFunction run;
};

// The family's table: one row per method.
std::span<const AnalysisCommand> analysisCommands();

nlohmann::json analysisRun(AnalysisContext& ctx, const nlohmann::json& params, std::string& code,
                           std::string& message);
nlohmann::json analysisCompare(AnalysisContext& ctx, const nlohmann::json& params, std::string& code,
                               std::string& message);
nlohmann::json analysisHistory(AnalysisContext& ctx, const nlohmann::json& params, std::string& code,
                               std::string& message);
nlohmann::json analysisRelease(AnalysisContext& ctx, const nlohmann::json& params, std::string& code,
                               std::string& message);

} // namespace quenlar::engine
