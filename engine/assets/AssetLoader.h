#pragma once
// Turns an audio file into an AudioAsset at the session rate. A valid asset
// cache file for the unchanged source at this rate is mapped without decoding;
// a file only a child may decode is loaded through one (IsolatedAssetLoad);
// otherwise the file is decoded (AudioFileDecoder, chosen by content) and
// resampled with Lagrange interpolation in one streaming pass (AssetStreamReader),
// and, when its sample data exceeds the threshold, written to a cache file that
// is mapped in place of the decoded samples.
// Cache problems are silent: the decoded asset is used instead.
// Main thread, under the core mutex (Assets::load).

#include "engine/model/AudioAsset.h"
#include "engine/platform/FileIdentity.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

class AssetLoader {
public:
    // The asset, or empty with code and message set: "QNL-FILE-0001" when the
    // path is no file (or a directory), "QNL-FILE-0002" when it is no regular
    // file, no decoder reads it (or a decoder that may die on it died in the
    // child that first decoded it), it holds no audio frames, or its frame
    // counts do not fit int sample counts. A file holding less than its header
    // claims is read as far as it goes.
    static std::shared_ptr<const AudioAsset> load(const std::string& path, double sessionRate, std::string& code,
                                                  std::string& message);
    // The same for the file at path that was `file` just before (its status,
    // taken before any byte is read). `file` takes the hash of the content
    // the asset was read from (FileIdentity), so that the asset can be told
    // apart from whatever the file holds later: taken after the decode, or
    // the one its cache file records (SourceCacheFile); none when the file
    // changed while it was read, and then no cache file is written. A file
    // whose status moved while it was read is read again (its status then
    // taken anew into `file`); after three reads that each saw it change,
    // "QNL-FILE-0002" "Audio file kept changing while it was read: <path>".
    static std::shared_ptr<const AudioAsset> load(const std::string& path, FileIdentity& file, double sessionRate,
                                                  std::string& code, std::string& message);

private:
    // One read of the file: its cache file mapped, or a decode.
    static std::shared_ptr<const AudioAsset> readOnce(const std::string& path, FileIdentity& file, double sessionRate,
                                                      std::string& code, std::string& message);
};

} // namespace quenlar::engine
