#include "engine/assets/Assets.h"

#include "engine/assets/AssetLoader.h"
#include "engine/assets/AudioFileProbe.h"
#include "engine/model/Session.h"
#include "engine/platform/CanonicalPath.h"

#include <set>
#include <string_view>

namespace quenlar::engine {

std::shared_ptr<const AudioAsset> Assets::load(const std::string& path, double sessionRate, std::string& code,
                                               std::string& message) {
    const std::string key = canonicalPath(path);
    if (auto cached = cache.find(key); cached && isAtRate(*cached, sessionRate))
        return cached;
    // The loader and its messages see the path as the caller spelled it.
    auto asset = AssetLoader::load(path, sessionRate, code, message);
    if (asset)
        cache.hold(key, asset);
    return asset;
}

std::shared_ptr<const AudioAsset> Assets::cachedAt(const std::string& path, double sessionRate) const {
    std::shared_ptr<const AudioAsset> cached = cache.find(canonicalPath(path));
    return cached && isAtRate(*cached, sessionRate) ? cached : nullptr;
}

void Assets::enter(const std::string& path, std::shared_ptr<const AudioAsset> asset) {
    cache.hold(canonicalPath(path), std::move(asset));
}

void Assets::dropOtherRates(double sessionRate) {
    cache.forgetIf([&](const AudioAsset& asset) { return !isAtRate(asset, sessionRate); });
    stretchedRenderings.dropKeptNotAt(sessionRate); // made from sources of another rate: never asked for again
}

void Assets::clear() {
    cache.clear();
    stretchedRenderings.dropKept();
}

void Assets::holdOnlyReached(const Session& session) {
    std::set<std::string_view> reached;
    for (const TrackRecord& track : session.tracks) {
        for (const ClipRecord& clip : track.clips)
            reached.insert(clip.filePath);
        for (const TrackRecord::TakeLaneRecord& lane : track.takeLanes)
            for (const ClipRecord& clip : lane.clips)
                reached.insert(clip.filePath);
        if (track.frozen)
            reached.insert(track.frozenPath);
    }
    // Entries are kept by canonical path; each path the session names is made
    // canonical once.
    std::set<std::string> reachedFiles;
    for (std::string_view path : reached)
        reachedFiles.insert(canonicalPath(std::string(path)));
    cache.holdOnly([&](const std::string& path) { return reachedFiles.contains(path); });
    // A rendering of a source that is gone can never be asked for again: a
    // source loaded anew is another asset.
    stretchedRenderings.dropKeptOfGoneSources();
}

void Assets::returnFreedAudioMemory() {
    cache.returnFreed();
}

nlohmann::json Assets::probe(const nlohmann::json& params, std::string& code, std::string& message) {
    return AudioFileProbe::probe(params, code, message);
}

} // namespace quenlar::engine
