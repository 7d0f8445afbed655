// "session.probeAudioFiles" answered by AudioFileProbe: one entry per string path,
// errors per file, and nothing written to the asset cache.

#include "tests/unit/assets/AssetFixtures.h"

#include "engine/assets/AudioFileProbe.h"

#include <gtest/gtest.h>

namespace quenlar::engine {
namespace {

using namespace testing;
using nlohmann::json;

// A zero stream threshold puts even this 4800-frame file at or past it, so the empty cache listing
// at the end shows that probing wrote nothing to the cache directory.
TEST(AudioFileProbeTest, ReportsEachPathInOrderAndTouchesNoCache) {
    TempDir files;
    TempDir cache;
    ScopedEnv cacheDir{"QUENLAR_CACHE_DIR", cache.path()};
    ScopedEnv threshold{"QUENLAR_STREAM_THRESHOLD_MB", std::string("0")};

    const auto wav = files.file("stereo48k.wav");
    writeWav(wav, 48000, {sine(100, 48000, 4800, 0.1f), sine(200, 48000, 4800, 0.1f)}, false);
    const auto text = files.file("readme.txt");
    writeBytes(text, {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    const auto missing = files.file("gone.wav");

    std::string code, message;
    // The non-string entries 7 and null get no entry at all, so only four of the six inputs come
    // back, in input order; the directory path is reported as not found like the missing file.
    const json params = {{"filePaths", {wav, 7, missing, files.path(), nullptr, text}}};
    const json result = AudioFileProbe::probe(params, code, message);
    EXPECT_TRUE(code.empty()) << message;

    const json expected = {
        {"files",
         {{{"filePath", wav}, {"channels", 2}, {"sampleRate", 48000.0}, {"lengthSamples", 4800}},
          {{"filePath", missing}, {"error", "Audio file not found: " + missing}},
          {{"filePath", files.path()}, {"error", "Audio file not found: " + files.path()}},
          {{"filePath", text}, {"error", "Unsupported or unreadable audio format: " + text}}}}};
    EXPECT_EQ(result, expected);
    // nlohmann::json equality treats 48000 and 48000.0 as equal numbers, so this separate check is
    // what pins sampleRate to a floating-point JSON value.
    EXPECT_TRUE(result["files"][0]["sampleRate"].is_number_float());
    EXPECT_TRUE(cache.list().empty());
}

TEST(AudioFileProbeTest, RefusesFilePathsThatAreNotAnArray) {
    // A missing key, a string and a null are each refused with the bridge parameter code, the same
    // message and an empty object.
    for (const json& params : {json::object(), json{{"filePaths", "a.wav"}}, json{{"filePaths", nullptr}}}) {
        SCOPED_TRACE(params.dump());
        std::string code, message;
        EXPECT_EQ(AudioFileProbe::probe(params, code, message), json::object());
        EXPECT_EQ(code, "QNL-BRIDGE-0004");
        EXPECT_EQ(message, "probeAudioFiles requires filePaths: string[].");
    }
    std::string code, message;
    // An empty array is accepted and answers an empty files list with no error code.
    EXPECT_EQ(AudioFileProbe::probe({{"filePaths", json::array()}}, code, message),
              (json{{"files", json::array()}}));
    EXPECT_TRUE(code.empty());
}

} // namespace
} // namespace quenlar::engine
