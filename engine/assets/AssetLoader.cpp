#include "engine/assets/AssetLoader.h"

#include "bridge/ErrorCodes.h"
#include "engine/assets/AssetCacheFile.h"
#include "engine/assets/AssetMessages.h"
#include "engine/assets/AssetStreamReader.h"
#include "engine/assets/AudioFileDecoder.h"
#include "engine/assets/IsolatedAssetLoad.h"
#include "engine/assets/SourceCacheFile.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <new>

#include <unistd.h>

namespace quenlar::engine {

namespace {

// Closes a cache-directory descriptor on every path out of load().
struct DirectoryHandle {
    int fd = -1;
    ~DirectoryHandle() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::shared_ptr<const AudioAsset> notFound(const std::string& path, std::string& code, std::string& message) {
    code = errors::kFileNotFound;
    message = std::string(asset_msg::kAudioFileNotFoundPrefix) + path;
    return nullptr;
}

std::shared_ptr<const AudioAsset> unreadable(const std::string& path, std::string& code, std::string& message) {
    code = errors::kUnreadableAudio;
    message = std::string(asset_msg::kUnreadableAudioPrefix) + path;
    return nullptr;
}

std::shared_ptr<const AudioAsset> linksDiffer(const std::string& path, std::string& code, std::string& message) {
    code = errors::kUnreadableAudio;
    message = std::string(asset_msg::kLinksDifferPrefix) + path;
    return nullptr;
}

std::shared_ptr<const AudioAsset> sizeLimited(const std::string& path, std::string& code, std::string& message) {
    code = errors::kUnreadableAudio;
    message = std::string(asset_msg::kSizeLimitedPrefix) + path;
    return nullptr;
}

// Whether the source's samples are resampled to the session rate.
bool resamples(AudioFileDecoder& decoder, double sessionRate) {
    const double fileRate = decoder.sampleRate();
    return fileRate > 0.0 && std::abs(fileRate - sessionRate) > 1e-6;
}

// The 5-point Lagrange resampler weighs five inputs by weights whose
// magnitudes add up to at most 89/64 (half-way between two inputs), so its
// output stays within this factor of its input's range.
constexpr float kResampledRangeFactor = 1.5f;

// What the cache file of this source must hold, from the source's headers: a
// damaged, stale or planted cache file of another shape, or with samples
// beyond what the source can decode to, is decoded again rather than played
// as the wrong audio.
AssetCacheFile::Shape sourceShape(AudioFileDecoder& decoder, double sessionRate) {
    const double fileRate = decoder.sampleRate();
    const std::int64_t frames = decoder.lengthFrames();
    const bool resampling = resamples(decoder, sessionRate);
    return {static_cast<std::uint32_t>(decoder.numChannels()),
            resampling ? AssetStreamReader::resampledLength(frames, fileRate, sessionRate) : frames,
            resampling ? sessionRate : fileRate,
            resampling ? decoder.sampleLimit() * kResampledRangeFactor : decoder.sampleLimit()};
}

// See SourceCacheFile::hashBound: the source's own frames, from the asset's
// at its rate, in the source's own sample width.
std::int64_t hashBound(AudioFileDecoder& decoder, std::uint32_t channels, std::int64_t frames, double rate) {
    const double ratio = rate > 0.0 ? decoder.sampleRate() / rate : 1.0;
    const auto sourceFrames = static_cast<std::int64_t>(std::ceil(static_cast<double>(frames) * ratio)) + 1;
    return SourceCacheFile::hashBound(channels, sourceFrames, decoder.bytesPerSample());
}

std::int64_t hashBound(AudioFileDecoder& decoder, const AudioAsset& asset) {
    return hashBound(decoder, static_cast<std::uint32_t>(asset.numChannels()), asset.numFrames(), asset.sampleRate);
}

} // namespace

std::shared_ptr<const AudioAsset> AssetLoader::load(const std::string& path, double sessionRate, std::string& code,
                                                    std::string& message) {
    std::optional<FileIdentity> file = FileIdentity::ofPath(path);
    if (!file)
        return notFound(path, code, message);
    return load(path, *file, sessionRate, code, message);
}

std::shared_ptr<const AudioAsset> AssetLoader::load(const std::string& path, FileIdentity& file, double sessionRate,
                                                    std::string& code, std::string& message) {
    // A file written while it was decoded (its status moved: a write moves
    // the change time, whatever the modification time says) gave part of one
    // content and part of another: it is read again, from its status after
    // that read, a few times; a file that keeps changing is refused.
    constexpr int kMostReads = 3;
    for (int read = 1;; ++read) {
        auto asset = readOnce(path, file, sessionRate, code, message);
        if (!asset)
            return asset;
        const std::optional<FileIdentity> now = FileIdentity::ofPath(path);
        if (now && now->sameStatus(file))
            return asset;
        if (!now)
            return notFound(path, code, message);
        if (read == kMostReads) {
            code = errors::kUnreadableAudio;
            message = std::string(asset_msg::kChangedWhileReadPrefix) + path;
            return nullptr;
        }
        file = *now;
    }
}

std::shared_ptr<const AudioAsset> AssetLoader::readOnce(const std::string& path, FileIdentity& file,
                                                        double sessionRate, std::string& code, std::string& message) {
    file.contentHash.reset();
    if (!juce::File(juce::String::fromUTF8(path.c_str())).existsAsFile())
        return notFound(path, code, message);
    AudioFileDecoder::OpenError openError = AudioFileDecoder::OpenError::none;
    int childOnlyFd = -1;
    const auto decoder = AudioFileDecoder::open(path, openError, &childOnlyFd);
    if (openError == AudioFileDecoder::OpenError::childOnly) {
        // The source is compressed, so its bytes are few beside the samples a
        // child decodes from them: they are hashed whichever way the asset came.
        auto asset = IsolatedAssetLoad::load(childOnlyFd, path, file, sessionRate, openError);
        ::close(childOnlyFd);
        if (asset)
            return asset;
    }
    if (openError == AudioFileDecoder::OpenError::notFound)
        return notFound(path, code, message);
    if (openError == AudioFileDecoder::OpenError::linksDiffer)
        return linksDiffer(path, code, message);
    if (openError == AudioFileDecoder::OpenError::sizeLimited)
        return sizeLimited(path, code, message);
    if (decoder == nullptr)
        return unreadable(path, code, message);

    bool defaultDirectory = false;
    const std::string directory = AssetCacheFile::directory(defaultDirectory);
    const SourceCacheFile cacheFile(path, file, sessionRate, resamples(*decoder, sessionRate));
    DirectoryHandle cacheDir;
    cacheDir.fd = AssetCacheFile::openDirectory(directory, defaultDirectory, false);
    if (cacheDir.fd >= 0) {
        const AssetCacheFile::Shape source = sourceShape(*decoder, sessionRate);
        const std::int64_t bound = hashBound(*decoder, source.channels, source.frames, source.sampleRate);
        if (auto mapped = cacheFile.mapCurrent(cacheDir.fd, path, file, source, bound))
            return mapped;
    }

    auto asset = std::make_shared<AudioAsset>();
    try {
        if (!AssetStreamReader::read(*decoder, sessionRate, *asset))
            return unreadable(path, code, message);
    } catch (const std::bad_alloc&) {
        return unreadable(path, code, message);
    }

    const std::int64_t dataBytes = static_cast<std::int64_t>(asset->numChannels()) * asset->numFrames() *
                                   static_cast<std::int64_t>(sizeof(float));
    if (dataBytes <= AssetCacheFile::thresholdBytes()) {
        // Kept in memory only: hashed after the decode, from the page cache
        // it filled, so that once let go it is told from another content
        // under the same status claim. None when the file changed meanwhile.
        file.contentHash = FileIdentity::hashWhileUnchanged(path, file, hashBound(*decoder, *asset));
        return asset;
    }
    // A large asset's cache file records the source's status change time and
    // the hash of its bytes, taken just after the decode read them (from the
    // page cache): a later metadata change is told from a new content by the
    // hash, without decoding again. A file written while it was decoded (its
    // status moved, or no hash) gets no cache file.
    file.contentHash = FileIdentity::hashWhileUnchanged(path, file, hashBound(*decoder, *asset));
    if (file.contentHash) {
        if (cacheDir.fd < 0)
            cacheDir.fd = AssetCacheFile::openDirectory(directory, defaultDirectory, true);
        const AssetCacheFile::Shape written{static_cast<std::uint32_t>(asset->numChannels()), asset->numFrames(),
                                            asset->sampleRate};
        if (cacheDir.fd >= 0 &&
            AssetCacheFile::write(cacheDir.fd, cacheFile.name(), *asset, cacheFile.record(*file.contentHash))) {
            if (auto mapped = AssetCacheFile::map(cacheDir.fd, cacheFile.name(), &written))
                return mapped;
        }
        return asset;
    }
    // No cache file holds it (the folder could not take it): hashed as a small one.
    file.contentHash = FileIdentity::hashWhileUnchanged(path, file, hashBound(*decoder, *asset));
    return asset;
}

} // namespace quenlar::engine
