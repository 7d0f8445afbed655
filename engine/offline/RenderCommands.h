#pragma once
// The render family: "render.offline", "render.export" and "render.exportStems", as free functions
// over what they need of the session.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

struct GraphSnapshot;
class RenderProgress;

// What a render takes from the engine. The callbacks take the core mutex
// themselves, so a render holds it only while it reads the session or builds
// its graph; rendering, writing and encoding run without it.
struct OfflineContext {
    std::function<double()> sessionRate;
    std::function<std::int64_t()> sessionEnd; // latest end of an active clip, 0 without clips
    // Every track's id and name, in session order.
    struct TrackName {
        std::string id;
        std::string name;
    };
    std::function<std::vector<TrackName>()> tracks;
    // A graph of the session with processors of its own (a fresh build).
    std::function<std::shared_ptr<const GraphSnapshot>()> buildFreshGraph;
    RenderProgress* progress = nullptr;
};

// "render.offline": the range at the session rate into a 32-bit float WAV file,
// written in place. Main thread.
nlohmann::json renderOffline(const OfflineContext& ctx, const nlohmann::json& params, std::string& code,
                             std::string& message);

// "render.export": the range as a WAV, AIFF or MP3 file at any rate, through the
// export writer. Main thread.
nlohmann::json renderExport(const OfflineContext& ctx, const nlohmann::json& params, std::string& code,
                            std::string& message);

// "render.exportStems": one file per selected track, each the session rendered
// with only that track soloed, through the export writer. Main thread.
nlohmann::json renderExportStems(const OfflineContext& ctx, const nlohmann::json& params, std::string& code,
                                 std::string& message);

// A stem's file name: the number as "%02d-", the track name with every byte
// that is not an ASCII letter or digit replaced by "-" ("track" when empty), ".", format.
std::string stemFileName(int number, const std::string& trackName, const std::string& format);

} // namespace quenlar::engine
