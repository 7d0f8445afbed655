// Project files from arbitrary bytes through "session.load": the engine either
// refuses the file and keeps its session, or loads it; a loaded session saves,
// and the saved file loads again. Nothing may crash, hang or leak.

#include "engine/engine_core/EngineCore.h"
#include "tests/support/EngineCoreTestAccess.h"
#include "tests/fuzz/FuzzTarget.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

using quenlar::engine::EngineCore;
using nlohmann::json;

namespace {

// A working directory for this process that holds the input and saved project files. Its
// constructor points QUENLAR_CACHE_DIR inside it, so removing the directory also removes the
// engine's cache.
struct Scratch {
    Scratch() {
        // The process id in the name keeps parallel fuzzing processes from sharing files.
        dir = std::filesystem::temp_directory_path() / ("qnl-fuzz-project-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        ::setenv("QUENLAR_CACHE_DIR", (dir / "cache").c_str(), 1);
        input = (dir / "input.qnl").string();
        saved = (dir / "saved.qnl").string();
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir;
    std::string input, saved;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

// Each input calls this after scratch(), so the engine is built once the cache variable is set,
// and it is destroyed before the directory is removed. One engine carries its session across all
// inputs.
EngineCore& core() {
    static EngineCore c{nullptr};
    return c;
}

} // namespace

std::vector<std::string> fuzzSeeds() {
    return {
        R"({"schemaVersion":24,"tracks":[]})",
        R"({"schemaVersion":3,"name":"Old","bpm":90,"tracks":[{"id":"trk-1","name":"A","gain":0.5,"pan":-0.3,
            "clips":[{"id":"clp-2","kind":"audio","filePath":"/nonexistent.wav","timelineStartSample":100,
            "sourceOffsetSamples":5,"lengthSamples":1000,"fadeInSamples":10}],
            "inserts":[{"id":"ins-3","type":"delay","params":{"timeMs":250}}],
            "sends":[{"busId":"bus-4","level":0.5}]}],
            "buses":[{"id":"bus-4","name":"FX","inserts":[{"id":"ins-5","type":"reverb"}]}]})",
        R"({"schemaVersion":24,"sampleRate":48000,"tempoMap":[{"sample":0,"bpm":120},{"sample":96000,"bpm":60}],
            "tracks":[{"id":"trk-1","instrument":"synth","clips":[{"id":"clp-1","kind":"midi",
            "timelineStartSample":0,"lengthSamples":48000,"notes":[{"startSample":0,"lengthSamples":100,
            "pitch":60,"velocity":100}]}]}],"markers":[{"id":"mrk-1","sample":10,"name":"m"}],
            "automationLanes":[{"id":"aut-1","ownerId":"trk-1","param":"gain","points":[{"sample":0,"value":1}]}],
            "transport":{"positionSamples":9223372036854775807,"loopStart":-1,"loopEnd":5,"loopEnabled":true}})",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Scratch& s = scratch();
    EngineCore& c = core();
    {
        std::ofstream out(s.input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string code, message;
    // The state is taken before the load so that a refused load can be compared against it.
    const json before = runMethod(c, "session.getState");
    const json loaded = runMethod(c, "session.load", {{"path", s.input}}, code, message);
    // A non-empty code means the engine refused the file; the message is not inspected.
    if (!code.empty()) {
        // A refused load leaves the session as it was.
        FUZZ_CHECK(runMethod(c, "session.getState") == before);
        return 0;
    }
    FUZZ_CHECK(loaded.is_object());
    // Code is empty when control gets here, so each following check reflects only the call just
    // before it.
    runMethod(c, "session.save", {{"path", s.saved}}, code, message);
    FUZZ_CHECK(code.empty());
    // Loading the saved file again checks that the engine can read back what it writes.
    runMethod(c, "session.load", {{"path", s.saved}}, code, message);
    FUZZ_CHECK(code.empty());
    return 0;
}
