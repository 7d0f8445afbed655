#pragma once
// The engine's audio files as the session sees them: the in-memory cache of
// assets by file (its FileIdentity: one file spelled many ways is held once,
// and a file changed or replaced on disk is another file, read anew, however
// its size and modification time were kept; a chmod, a hard link or an
// extended attribute changes no content and no asset), each at
// the session rate, filled by the asset loader (asset cache files, decoders,
// resampling) and by audio the engine makes itself; and the probe that answers
// "session.probeAudioFiles".
// The cache keeps the audio the session's clips and frozen tracks hold and
// lets go of the rest, whatever edit made it (holdOnlyReached); undo entries
// keep no audio, only the identity of the file each clip's audio came from, so
// a step back finds that audio again (loadAsWas): in memory while anyone still
// shares it, else in its asset cache file, else from the file itself while it
// is unchanged. Owned by EngineCore. Main thread, with the core mutex held,
// except probe(), which touches no member and needs no lock.

#include "engine/assets/AssetCacheFile.h"
#include "engine/assets/HeldAssets.h"
#include "engine/model/AudioAsset.h"
#include "engine/model/StretchedAssetCache.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace quenlar::engine {

struct Session;

// The stretched renderings the engine keeps beyond those its clips play, so
// that stepping back to an earlier stretch finds it made: the newest, up to
// this many bytes of samples. The only audio kept for the undo history.
inline constexpr std::size_t kKeptRenderingBytes = std::size_t{256} << 20;
// The stretched renderings alive at once, those above included: at most this
// many bytes of samples (1 GiB: about 50 minutes of stereo audio at 48 kHz).
// A clip whose rendering would pass it gets none; a load names it in its
// warnings, an edit that would make it is refused.
inline constexpr std::size_t kStretchedRenderingLimitBytes = std::size_t{1} << 30;

class Assets {
public:
    // The asset of the audio file at path as it is now, at sessionRate: the
    // cached one of that file when it was made at this rate, else loaded
    // (AssetLoader) and cached under the file. An asset made at another rate
    // (before a load or undo changed it) would play at the wrong speed, so it
    // is loaded again. Empty with "QNL-FILE-0001" or "QNL-FILE-0002" set when
    // the file cannot be loaded; the cache is left as it was then.
    std::shared_ptr<const AudioAsset> load(const std::string& path, double sessionRate, std::string& code,
                                           std::string& message);
    // The asset of `file`, the file at path as it was when a clip's audio was
    // read from it (an undo entry's clip): the cached one, else its asset cache
    // file, else the file itself while it is still `file`. Empty with
    // "QNL-FILE-0001" set when that audio is gone (the file changed, was
    // replaced or removed since), so that a restore never plays other audio.
    std::shared_ptr<const AudioAsset> loadAsWas(const std::string& path, const FileIdentity& file, double sessionRate,
                                                std::string& code, std::string& message);
    // The cached asset last loaded or entered under path, when it was made at
    // sessionRate (held, or let go but still shared); empty otherwise. Never
    // loads and never looks at the file (frozen renders are looked up, not
    // decoded, by graph builds).
    std::shared_ptr<const AudioAsset> cachedAt(const std::string& path, double sessionRate) const;
    // Enters audio the engine made itself (a render, a reversed copy) and has
    // just written to path, replacing what was cached for that file. The asset
    // must not be shared beyond its maker yet: it is given the file's identity.
    // Nothing is entered when path names no file.
    void enter(const std::string& path, std::shared_ptr<const AudioAsset> asset);
    // Forgets every cached asset not made at sessionRate; later loads decode again.
    void dropOtherRates(double sessionRate);
    // Forgets every cached asset and every kept rendering (a new, empty session).
    void clear();
    // Keeps the assets `session` holds (a clip's audio on any take lane, the
    // source file of a stretched clip's rendering, a frozen track's file) and
    // lets go of every other, with the kept renderings made from sources now
    // gone. Run after every change of the session (each graph publication): it
    // looks at no file, so an edit costs what the session holds in memory.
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
    // The cached asset of file's content at sessionRate, or else the asset
    // cache file this run made or mapped for it (mapped again, not decoded);
    // empty when neither is there. path: the file's path as a clip names it.
    // onDisk: `file` is what path holds now (a cached asset then serves while
    // the file still holds its content, FileIdentity::heldBy, which may hash
    // the file into `file`); else `file` is as recorded when a clip's audio
    // was read (FileIdentity::sameContentAs).
    std::shared_ptr<const AudioAsset> findMade(const std::string& path, FileIdentity& file, double sessionRate,
                                               bool onDisk);
    // load() of the file at path that was `file` just before.
    std::shared_ptr<const AudioAsset> loadCurrent(const std::string& path, FileIdentity& file, double sessionRate,
                                                  std::string& code, std::string& message);
    // Caches asset under the file it was read from, as last seen at path.
    void remember(const std::string& path, const FileIdentity& file, const std::shared_ptr<const AudioAsset>& asset);

    HeldAssets cache;
    // The file each path was last loaded or entered as (frozen renders are
    // found by path at every graph build, without a look at the disk).
    std::map<std::string, FileIdentity> lastSeen;
    // The shape of every asset this run read from a file, by the file's
    // whole status (its claim and its status change time): a let-go asset
    // whose asset cache file is still on disk maps again against it, and
    // that file is kept when a new content of its source is loaded.
    std::map<std::pair<FileIdentity, std::int64_t>, AssetCacheFile::Shape> madeShapes;
    StretchedAssetCache stretchedRenderings{kKeptRenderingBytes, kStretchedRenderingLimitBytes};
};

} // namespace quenlar::engine
