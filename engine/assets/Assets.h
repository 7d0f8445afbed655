#pragma once
// The engine's audio files as the session sees them: the in-memory cache of
// assets by file (the canonical form of the path, so one file spelled many
// ways is held once), each at the session rate, filled
// by the asset loader (asset cache files, decoders, resampling) and by audio the
// engine makes itself; and the probe that answers "session.probeAudioFiles".
// The cache keeps the audio whose path the session names (its clips on every
// take lane, its frozen tracks) and lets go of the rest, whatever edit made it
// (holdOnlyReached); undo entries keep no audio, so a step back loads it again
// (from its asset cache file when it has one). Owned by EngineCore. Main thread,
// with the core mutex held, except probe(), which touches no member and needs
// no lock.

#include "engine/assets/HeldAssets.h"
#include "engine/model/AudioAsset.h"
#include "engine/model/StretchedAssetCache.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace quenlar::engine {

struct Session;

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
    // The cached asset of path when it was made at sessionRate (held, or let go
    // but still shared); empty otherwise. Never loads (frozen renders are looked
    // up, not decoded, by graph builds).
    std::shared_ptr<const AudioAsset> cachedAt(const std::string& path, double sessionRate) const;
    // Enters audio the engine made itself (a render, a reversed copy) under path,
    // replacing what was cached there.
    void enter(const std::string& path, std::shared_ptr<const AudioAsset> asset);
    // Forgets every cached asset not made at sessionRate; later loads decode again.
    void dropOtherRates(double sessionRate);
    // Forgets every cached asset and every kept rendering (a new, empty session).
    void clear();
    // Keeps the assets whose path `session` names (a clip's file on any take
    // lane, the source of a stretched clip, a frozen track's file) and lets go
    // of every other, with the kept renderings made from sources now gone. Run
    // after every change of the session (each graph publication).
    void holdOnlyReached(const Session& session);
    // Gives the heap memory of let-go audio freed since the last call back to
    // the system (run when a request is done with the audio it replaced).
    void returnFreedAudioMemory();
    // Cached assets still in memory, whatever their rate, held or let go.
    std::size_t size() const { return cache.size(); }
    // Cached assets the cache holds itself.
    std::size_t heldCount() const { return cache.heldCount(); }
    // The stretched renderings of the session's clips, shared by clips that
    // play the same source region by the same factor and mode.
    StretchedAssetCache& stretched() { return stretchedRenderings; }
    const StretchedAssetCache& stretched() const { return stretchedRenderings; }

    // {files: [...]}, one entry per string element of params.filePaths: its
    // channels, own sample rate and length, or its error. Reads headers only.
    // "QNL-BRIDGE-0004" and an empty object when filePaths is no array.
    static nlohmann::json probe(const nlohmann::json& params, std::string& code, std::string& message);

private:
    HeldAssets cache; // by canonicalPath()
    StretchedAssetCache stretchedRenderings{kKeptRenderingBytes};
};

} // namespace quenlar::engine
