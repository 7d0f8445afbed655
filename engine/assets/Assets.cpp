#include "engine/assets/Assets.h"

#include "bridge/ErrorCodes.h"
#include "engine/assets/AssetLoader.h"
#include "engine/assets/AssetMessages.h"
#include "engine/assets/AudioFileProbe.h"
#include "engine/assets/AudioFileDecoder.h"
#include "engine/assets/SourceCacheFile.h"
#include "engine/model/Session.h"

#include <cmath>
#include <set>

#include <unistd.h>

namespace quenlar::engine {

namespace {

// Gives an asset made for one load or entry the file it was read from. Only
// this class names files, and only for assets no graph, render or other
// thread has seen yet (a load's own, or audio its maker is entering).
void nameFile(const std::shared_ptr<const AudioAsset>& asset, const FileIdentity& file) {
    const_cast<AudioAsset&>(*asset).file = file;
}

AssetCacheFile::Shape shapeOf(const AudioAsset& asset) {
    return {static_cast<std::uint32_t>(asset.numChannels()), asset.numFrames(), asset.sampleRate};
}

// The hash bound of a source known only by the asset made from it: its
// frames, in the widest sample width, at least as many as at its own rate
// when that is the asset's; a source of a higher rate resampled down may be
// above it, and is then hashed by the loader, which knows the source.
std::int64_t hashBoundOf(const AssetCacheFile::Shape& shape) {
    return SourceCacheFile::hashBound(shape.channels, shape.frames, AudioFileDecoder::kWidestSampleBytes);
}

} // namespace

std::shared_ptr<const AudioAsset> Assets::findMade(const std::string& path, FileIdentity& file, double sessionRate,
                                                   bool onDisk) {
    // One content can sit under the same claim (device, inode, size and
    // modification time) as another: the cached asset is the one asked for
    // only when its own identity says so, and for the file as it is now, only
    // when the file still holds the content it was read from.
    if (auto cached = cache.find(file); cached && isAtRate(*cached, sessionRate) && cached->file &&
                                        (onDisk ? cached->file->heldBy(path, file) : cached->file->sameContentAs(file)))
        return cached;
    const auto made = madeShapes.find({file, file.changedNanos});
    if (made == madeShapes.end() || std::abs(made->second.sampleRate - sessionRate) > 1e-6)
        return nullptr;
    bool defaultDirectory = false;
    const std::string directory = AssetCacheFile::directory(defaultDirectory);
    const int directoryFd = AssetCacheFile::openDirectory(directory, defaultDirectory, false);
    if (directoryFd < 0)
        return nullptr;
    const AssetCacheFile::Shape& shape = made->second;
    std::shared_ptr<const AudioAsset> mapped;
    for (const bool resampled : {false, true}) {
        const SourceCacheFile cacheFile(path, file, sessionRate, resampled);
        if (!mapped)
            mapped = onDisk ? cacheFile.mapCurrent(directoryFd, path, file, shape, hashBoundOf(shape))
                            : cacheFile.mapAsWas(directoryFd, file, shape);
    }
    ::close(directoryFd);
    if (mapped) {
        nameFile(mapped, file);
        remember(path, file, mapped);
    }
    return mapped;
}

void Assets::remember(const std::string& path, const FileIdentity& file,
                      const std::shared_ptr<const AudioAsset>& asset) {
    cache.hold(file, asset);
    lastSeen[path] = file;
    madeShapes[{file, file.changedNanos}] = shapeOf(*asset);
}

std::shared_ptr<const AudioAsset> Assets::load(const std::string& path, double sessionRate, std::string& code,
                                               std::string& message) {
    // The identity is taken before the file is read: should the file change
    // while it is read, the next load sees another file and reads it again.
    std::optional<FileIdentity> file = FileIdentity::ofPath(path);
    if (!file)
        return AssetLoader::load(path, sessionRate, code, message); // names the failure as the loader does
    return loadCurrent(path, *file, sessionRate, code, message);
}

std::shared_ptr<const AudioAsset> Assets::loadCurrent(const std::string& path, FileIdentity& file, double sessionRate,
                                                      std::string& code, std::string& message) {
    if (auto found = findMade(path, file, sessionRate, true))
        return found;
    // The loader and its messages see the path as the caller spelled it.
    auto asset = AssetLoader::load(path, file, sessionRate, code, message);
    if (asset) {
        nameFile(asset, file);
        remember(path, file, asset);
    }
    return asset;
}

std::shared_ptr<const AudioAsset> Assets::loadAsWas(const std::string& path, const FileIdentity& file,
                                                    double sessionRate, std::string& code, std::string& message) {
    FileIdentity was = file;
    if (auto found = findMade(path, was, sessionRate, false))
        return found;
    // Only the file itself is left: it serves while it holds that content
    // still (metadata may have changed: a chmod, a link, an attribute).
    std::optional<FileIdentity> now = FileIdentity::ofPath(path);
    if (now && file.heldBy(path, *now))
        return loadCurrent(path, *now, sessionRate, code, message);
    code = errors::kFileNotFound;
    message = std::string(now ? asset_msg::kAudioFileChangedPrefix : asset_msg::kAudioFileNotFoundPrefix) + path;
    return nullptr;
}

std::shared_ptr<const AudioAsset> Assets::cachedAt(const std::string& path, double sessionRate) const {
    const auto seen = lastSeen.find(path);
    if (seen == lastSeen.end())
        return nullptr;
    std::shared_ptr<const AudioAsset> cached = cache.find(seen->second);
    return cached && isAtRate(*cached, sessionRate) ? cached : nullptr;
}

void Assets::enter(const std::string& path, std::shared_ptr<const AudioAsset> asset) {
    std::optional<FileIdentity> file = FileIdentity::ofPath(path);
    if (!file)
        return;
    // Just written, so in the page cache: hashed so that a later metadata
    // change of the file is told from a new content.
    file->contentHash = FileIdentity::hashWhileUnchanged(path, *file);
    nameFile(asset, *file);
    cache.hold(*file, asset);
    lastSeen[path] = *file;
}

void Assets::dropOtherRates(double sessionRate) {
    cache.forgetIf([&](const AudioAsset& asset) { return !isAtRate(asset, sessionRate); });
    stretchedRenderings.dropKeptNotAt(sessionRate); // made from sources of another rate: never asked for again
}

void Assets::clear() {
    cache.clear();
    lastSeen.clear();
    madeShapes.clear();
    stretchedRenderings.dropKept();
}

void Assets::holdOnlyReached(const Session& session) {
    // The files whose audio the session's records hold; a stretched clip's
    // rendering names the file of its source, which so stays at hand for the
    // next stretch. Frozen tracks name their render by path.
    std::set<FileIdentity> reached;
    const auto reach = [&reached](const ClipRecord& clip) {
        if (clip.asset && clip.asset->file)
            reached.insert(*clip.asset->file);
    };
    for (const TrackRecord& track : session.tracks) {
        for (const ClipRecord& clip : track.clips)
            reach(clip);
        for (const TrackRecord::TakeLaneRecord& lane : track.takeLanes)
            for (const ClipRecord& clip : lane.clips)
                reach(clip);
        if (track.frozen)
            if (const auto seen = lastSeen.find(track.frozenPath); seen != lastSeen.end())
                reached.insert(seen->second);
    }
    cache.holdOnly([&](const FileIdentity& file) { return reached.contains(file); });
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
