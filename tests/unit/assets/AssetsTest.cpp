// The in-memory asset cache of Assets: what a load finds cached and what it
// decodes again (a file changed on disk is another file), what made audio
// entered under a path answers, what an undo's load of a file as it was finds,
// and what a rate change or a new session forgets. Fixtures are WAV files
// written in the test.

#include "tests/unit/assets/AssetFixtures.h"

#include "bridge/ErrorCodes.h"
#include "engine/assets/Assets.h"
#include "engine/assets/HeldAssets.h"
#include "engine/model/Session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace quenlar::engine {
namespace {

using namespace testing;

// Audio made by the engine itself (a render): `frames` frames of silence at `rate`.
std::shared_ptr<const AudioAsset> madeAsset(double rate, int frames) {
    auto asset = std::make_shared<AudioAsset>();
    asset->sampleRate = rate;
    asset->channels.assign(1, std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
    return asset;
}

class AssetsTest : public ::testing::Test {
protected:
    std::shared_ptr<const AudioAsset> load(const std::string& path, double rate) {
        code.clear();
        message.clear();
        return assets.load(path, rate, code, message);
    }

    TempDir files;
    TempDir cache;
    ScopedEnv cacheDir{"QUENLAR_CACHE_DIR", cache.path()};
    Assets assets;
    std::string code;
    std::string message;
};

TEST_F(AssetsTest, ALoadAtTheCachedRateIsServedFromTheCacheAnotherRateDecodesAgain) {
    const auto wav = files.file("a.wav");
    writeWav(wav, 44100, {sine(440, 44100, 441, 0.5f)}, false);
    const auto first = load(wav, 44100);
    ASSERT_NE(first, nullptr) << message;
    EXPECT_EQ(first->numFrames(), 441);
    EXPECT_EQ(first->file, FileIdentity::ofPath(wav));
    // The same file, however spelled, at its rate: the cached asset.
    EXPECT_EQ(load(wav, 44100), first);
    EXPECT_EQ(load(files.path() + "/./a.wav", 44100), first);
    EXPECT_EQ(load(files.path() + "//a.wav", 44100), first);

    // At another rate the cached asset would play at the wrong speed: the file
    // is read again.
    const auto resampled = load(wav, 48000);
    ASSERT_NE(resampled, nullptr) << message;
    EXPECT_EQ(resampled->numFrames(), 480);
    EXPECT_EQ(assets.size(), 1u);
}

// An asset is its file as it is: once the file is replaced, rewritten or
// removed, a load reads what is there now, while a load of the file as it was
// (an undo's) finds the old samples as long as someone shares them, and says
// the audio is gone once no one does.
TEST_F(AssetsTest, AChangedFileIsReadAnewAndTheOldAudioOnlyAsItWas) {
    const auto wav = files.file("take.wav");
    writeWav(wav, 44100, {sine(440, 44100, 441, 0.5f)}, true);
    std::shared_ptr<const AudioAsset> old = load(wav, 44100);
    ASSERT_NE(old, nullptr) << message;
    const FileIdentity was = *old->file;

    const struct {
        const char* change;
        std::function<void()> apply;
        const char* code;
        int frames;
    } cases[] = {
        {"rewritten in place", [&] { writeWav(wav, 44100, {sine(440, 44100, 882, 0.25f)}, true); }, "", 882},
        {"replaced", [&] {
             writeWav(wav + ".new", 44100, {sine(440, 44100, 1323, 0.25f)}, true);
             ASSERT_EQ(std::rename((wav + ".new").c_str(), wav.c_str()), 0);
         }, "", 1323},
        {"removed", [&] { ASSERT_EQ(std::remove(wav.c_str()), 0); }, errors::kFileNotFound, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        c.apply();
        const auto now = load(wav, 44100);
        EXPECT_EQ(code, c.code);
        if (c.frames > 0) {
            ASSERT_NE(now, nullptr) << message;
            EXPECT_NE(now, old);
            EXPECT_EQ(now->numFrames(), c.frames);
            EXPECT_EQ(now->file, FileIdentity::ofPath(wav));
        } else {
            EXPECT_EQ(now, nullptr);
        }
        EXPECT_EQ(assets.loadAsWas(wav, was, 44100, code, message), old);
    }

    old.reset(); // no one shares the old samples, and a small file keeps no cache file
    Session none;
    assets.holdOnlyReached(none);
    EXPECT_EQ(assets.loadAsWas(wav, was, 44100, code, message), nullptr);
    EXPECT_EQ(code, errors::kFileNotFound);
    EXPECT_NE(message.find(wav), std::string::npos) << message;
}

TEST_F(AssetsTest, ALoadAtANewRateReplacesTheCachedAsset) {
    const auto wav = files.file("b.wav");
    writeWav(wav, 44100, {sine(440, 44100, 441, 0.5f)}, true);
    ASSERT_NE(load(wav, 44100), nullptr) << message;
    // 441 frames at 44.1 kHz are 441 x 48,000 / 44,100 = 480 frames at 48 kHz.
    const auto resampled = load(wav, 48000);
    ASSERT_NE(resampled, nullptr) << message;
    EXPECT_EQ(resampled->numFrames(), 480);
    EXPECT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets.cachedAt(wav, 48000), resampled);
    EXPECT_EQ(assets.cachedAt(wav, 44100), nullptr);
}

TEST_F(AssetsTest, FailedLoadsCacheNothing) {
    const auto text = files.file("text.wav");
    writeBytes(text, {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    const struct {
        std::string path;
        const char* code;
    } cases[] = {
        {files.file("missing.wav"), errors::kFileNotFound},
        {files.path(), errors::kFileNotFound},
        {text, errors::kUnreadableAudio},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(load(c.path, 44100), nullptr);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(assets.cachedAt(c.path, 44100), nullptr);
    }
    EXPECT_EQ(assets.size(), 0u);
}

TEST_F(AssetsTest, EnteredAudioIsFoundAtItsRateOnlyAndAnswersLoads) {
    // The engine enters audio it has just written to a file.
    const auto take = files.file("take.wav");
    writeWav(take, 48000, {std::vector<float>(10, 0.0f)}, true);
    const auto render = madeAsset(48000, 10);
    assets.enter(take, render);
    EXPECT_EQ(render->file, FileIdentity::ofPath(take));
    EXPECT_EQ(assets.cachedAt(take, 48000), render);
    EXPECT_EQ(assets.cachedAt(take, 44100), nullptr);
    EXPECT_EQ(assets.cachedAt(files.file("other.wav"), 48000), nullptr);
    // The file is unchanged: the load is answered by the entered audio.
    EXPECT_EQ(load(take, 48000), render);

    writeWav(take, 48000, {std::vector<float>(20, 0.0f)}, true);
    const auto again = madeAsset(48000, 20);
    assets.enter(take, again);
    EXPECT_EQ(assets.cachedAt(take, 48000), again);
    EXPECT_EQ(load(take, 48000), again);
}

TEST_F(AssetsTest, ARateChangeForgetsAssetsOfOtherRatesAndClearForgetsAll) {
    const auto a = files.file("a.wav");
    const auto b = files.file("b.wav");
    const auto c = files.file("c.wav");
    for (const auto& path : {a, b, c})
        writeWav(path, 48000, {std::vector<float>(4, 0.0f)}, true);
    const auto at48 = madeAsset(48000, 4);
    const auto at44 = madeAsset(44100, 4);
    assets.enter(a, at48);
    assets.enter(b, at44);
    assets.enter(c, madeAsset(48000, 8));

    assets.dropOtherRates(48000);
    EXPECT_EQ(assets.size(), 2u);
    EXPECT_EQ(assets.cachedAt(a, 48000), at48);
    EXPECT_EQ(assets.cachedAt(b, 44100), nullptr);
    EXPECT_NE(assets.cachedAt(c, 48000), nullptr);

    assets.clear();
    EXPECT_EQ(assets.size(), 0u);
    EXPECT_EQ(assets.cachedAt(a, 48000), nullptr);
}


ClipRecord clipOf(const std::string& path, std::shared_ptr<const AudioAsset> asset) {
    ClipRecord clip;
    clip.kind = "audio";
    clip.filePath = path;
    clip.asset = std::move(asset);
    return clip;
}

// The cache holds what the session holds: a clip's audio on the active or any
// other take lane, a frozen track's file. Everything else is let go: it stays
// findable while someone else shares it (the same samples, not a second copy),
// and once the last sharer is gone a load reads the file again.
TEST_F(AssetsTest, AudioTheSessionNoLongerNamesIsLetGoAndReadAgain) {
    const std::string active = files.file("active.wav");
    const std::string lane = files.file("lane.wav");
    const std::string frozen = files.file("frozen.wav");
    const std::string removed = files.file("removed.wav");
    for (const auto& path : {active, lane, frozen, removed})
        writeWav(path, 44100, {sine(440, 44100, 441, 0.5f)}, true);
    const auto activeAudio = load(active, 44100);
    const auto laneAudio = load(lane, 44100);
    ASSERT_NE(load(frozen, 44100), nullptr) << message;
    std::shared_ptr<const AudioAsset> shared = load(removed, 44100);
    ASSERT_NE(shared, nullptr) << message;

    Session session;
    TrackRecord& track = session.tracks.emplace_back();
    track.clips.push_back(clipOf(active, activeAudio));
    track.takeLanes.push_back({"t:lane:1", "Take 1", {clipOf(lane, laneAudio)}});
    track.frozen = true;
    track.frozenPath = frozen;
    assets.holdOnlyReached(session);
    EXPECT_EQ(assets.heldCount(), 3u);
    EXPECT_EQ(assets.size(), 4u);
    EXPECT_EQ(assets.cachedAt(removed, 44100), shared); // still shared elsewhere: found, not decoded again

    shared.reset(); // the last sharer
    EXPECT_EQ(assets.cachedAt(removed, 44100), nullptr);
    assets.holdOnlyReached(session);
    EXPECT_EQ(assets.size(), 3u);
    for (const auto& path : {active, lane, frozen})
        EXPECT_NE(assets.cachedAt(path, 44100), nullptr) << path;

    // A later load (an undo naming the file again) reads it afresh.
    const auto again = load(removed, 44100);
    ASSERT_NE(again, nullptr) << message;
    EXPECT_EQ(again->numFrames(), 441);
    // Named again, a let-go asset some sharer kept is held again.
    const std::shared_ptr<const AudioAsset> frozenAudio = assets.cachedAt(frozen, 44100);
    track.frozen = false;
    assets.holdOnlyReached(session);
    EXPECT_EQ(assets.heldCount(), 2u);
    track.frozen = true;
    assets.holdOnlyReached(session);
    EXPECT_EQ(assets.heldCount(), 3u); // active, lane, frozen; `removed` is named by nothing
    EXPECT_EQ(assets.cachedAt(frozen, 44100), frozenAudio);
}

// Samples in vectors come from the heap: once the last sharer of a let-go
// asset frees them, the memory is handed back to the system, once.
TEST(HeldAssets, ReportsLetGoHeapAudioOnceItIsFreed) {
    HeldAssets held;
    auto inHeap = std::make_shared<AudioAsset>();
    inHeap->sampleRate = 44100;
    inHeap->channels.assign(2, std::vector<float>(1 << 16, 0.25f));
    auto mapped = std::make_shared<AudioAsset>();
    mapped->sampleRate = 44100;
    mapped->allocatePlanarBlock(2, 1 << 16);
    const FileIdentity heapFile{1, 2, 3, 4, 5};
    const FileIdentity blockFile{1, 3, 3, 4, 5};
    held.hold(heapFile, inHeap);
    held.hold(blockFile, mapped);
    std::shared_ptr<const AudioAsset> sharer = inHeap;
    inHeap.reset();
    mapped.reset(); // the entry alone held it
    held.holdOnly([](const FileIdentity&) { return false; });
    EXPECT_EQ(held.heldCount(), 0u);
    EXPECT_EQ(held.size(), 1u);       // the heap asset, still shared
    EXPECT_FALSE(held.returnFreed()); // nothing of the heap freed yet (the block went back when unmapped)
    sharer.reset();
    EXPECT_TRUE(held.returnFreed());
    EXPECT_FALSE(held.returnFreed());
    EXPECT_EQ(held.find(heapFile), nullptr);
}

} // namespace
} // namespace quenlar::engine
