#pragma once
// The engine's audio files as the session sees them: the in-memory cache of
// assets by file (the canonical form of the path, so one file spelled many
// ways is held once), each at the session rate, filled
// by the asset loader (asset cache files, decoders, resampling) and by audio the
// engine makes itself; and the probe that answers "session.probeAudioFiles".
// Owned by EngineCore. Main thread, with the core mutex held, except probe(),
// which touches no member and needs no lock.

#include "engine/model/AudioAsset.h"
#include "engine/model/StretchedAssetCache.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace quenlar::engine {

// The stretched renderings the engine keeps beyond those its clips play, so
// that stepping back to an earlier stretch finds it made: the newest, up to
// this many bytes of samples. The only audio kept for the undo history.
inline constexpr std::size_t kKeptRenderingBytes = std::size_t{256} << 20;

class Assets {
public:
    // The asset of an audio file at sessionRate: the cached one when it was made
    // at this rate, else loaded (AssetLoader) and cached under path. An asset made
    // at another rate (before a load or undo changed it) would play at the wrong
    // speed, so it is loaded again. Empty with "QNL-FILE-0001" or "QNL-FILE-0002"
    // set when the file cannot be loaded; the cache is left as it was then.
    std::shared_ptr<const AudioAsset> load(const std::string& path, double sessionRate, std::string& code,
                                           std::string& message);
    // The cached asset of path when it was made at sessionRate; empty otherwise.
    // Never loads (frozen renders are looked up, not decoded, by graph builds).
    std::shared_ptr<const AudioAsset> cachedAt(const std::string& path, double sessionRate) const;
    // Enters audio the engine made itself (a render, a reversed copy) under path,
    // replacing what was cached there.
    void enter(const std::string& path, std::shared_ptr<const AudioAsset> asset);
    // Forgets every cached asset not made at sessionRate; later loads decode again.
    void dropOtherRates(double sessionRate);
    // Forgets every cached asset and every kept rendering (a new, empty session).
    void clear();
    // Cached assets, whatever their rate.
    std::size_t size() const { return cache.size(); }
    // The stretched renderings of the session's clips, shared by clips that
    // play the same source region by the same factor and mode.
    StretchedAssetCache& stretched() { return stretchedRenderings; }
    const StretchedAssetCache& stretched() const { return stretchedRenderings; }

    // {files: [...]}, one entry per string element of params.filePaths: its
    // channels, own sample rate and length, or its error. Reads headers only.
    // "QNL-BRIDGE-0004" and an empty object when filePaths is no array.
    static nlohmann::json probe(const nlohmann::json& params, std::string& code, std::string& message);

private:
    std::map<std::string, std::shared_ptr<const AudioAsset>> cache; // by canonicalPath()
    StretchedAssetCache stretchedRenderings{kKeptRenderingBytes};
};

} // namespace quenlar::engine
