#pragma once
// Loads an asset from a file the engine must not decode itself (libvorbisfile
// and FFmpeg files, see IsolatedDecodeCheck): the checker's child decodes it
// once, at the session rate, and writes the samples laid out as an asset cache
// file into memory (a memfd), which is copied into the source's cache file
// when the cache folder can take it, at any size. A large asset is that file
// mapped (synced before it is named); a small one is read into memory (its
// copy, which only spares a later load a decode, is named unsynced), and so is
// one the folder cannot take: a full folder never refuses a good file. An
// existing cache file of the source is mapped instead, once a child has
// measured the source so the file can be held against it. The engine runs no
// decoder on the file: however it changes meanwhile, nothing the engine
// decodes was unchecked. A file-size limit (RLIMIT_FSIZE, which bounds the
// in-memory file too) is lifted in the child up to its hard limit; a decode
// that passes the hard limit is made again by a child that sends the samples
// down a pipe into the engine's memory (DecodedSamplePipe), which the limit
// does not bound; such an asset has no cache file. Should that fail too, the
// file is refused naming the limit (sizeLimited).
// Main thread, under the core mutex (AssetLoader).

#include "engine/assets/AssetCacheFile.h"
#include "engine/assets/AudioFileDecoder.h"
#include "engine/model/AudioAsset.h"
#include "engine/platform/FileIdentity.h"

#include <memory>
#include <string>

namespace quenlar::engine {

class IsolatedAssetLoad {
public:
    // The asset of the file at `path` open on `sourceFd` (the caller's, left
    // open), whose identity is `file`, which takes the hash of the bytes the
    // child decoded (none when the file changed meanwhile; then no cache file
    // is written); empty when the child refused or never finished it,
    // with `refusal` linksDiffer for a chain whose links differ in shape,
    // sizeLimited for samples past the process's hard file-size limit, else
    // unreadable.
    static std::shared_ptr<const AudioAsset> load(int sourceFd, const std::string& path, FileIdentity& file,
                                                  double sessionRate, AudioFileDecoder::OpenError& refusal);
};

} // namespace quenlar::engine
