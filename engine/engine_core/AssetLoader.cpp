/*
 * Turns an audio file path into an AudioAsset at the session rate, backed by an on-disk cache
 * keyed by the file's stamp and the session rate. load first tries to map a cached file. On a miss
 * it decodes the whole file with decodeAll, resamples each channel when the file rate differs,
 * and, when the data exceed the cache threshold, writes a cache file and maps it. Failures set
 * code and message and return null: a missing file is not-found, while a decode failure, too many
 * frames or an allocation failure is unreadable. DirectoryHandle closes the cache descriptor on
 * each return.
 */
#include "engine/engine_core/AssetLoader.h"

#include "bridge/ErrorCodes.h"
#include "engine/engine_core/AssetCacheFile.h"
#include "engine/engine_core/AudioFileDecoder.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <climits>
#include <cmath>
#include <new>

#include <unistd.h>

namespace quenlar::engine {

namespace {

// Closes a cache-directory descriptor on every path out of load().
struct DirectoryHandle {
    // -1 means no descriptor is open; load may fill this at the start or only at the write step.
    int fd = -1;
    ~DirectoryHandle() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Sets the not-found code and message and returns null, so callers can return its result directly.
std::shared_ptr<const AudioAsset> notFound(const std::string& path, std::string& code, std::string& message) {
    code = errors::kFileNotFound;
    message = std::string(errors::msg::kAudioFileNotFoundPrefix) + path;
    return nullptr;
}

std::shared_ptr<const AudioAsset> unreadable(const std::string& path, std::string& code, std::string& message) {
    code = errors::kUnreadableAudio;
    message = std::string(errors::msg::kUnreadableAudioPrefix) + path;
    return nullptr;
}

// Decodes every frame the file really holds into one vector per channel, in
// chunks, so memory follows the audio found rather than any length a header
// claims. False when the file holds no audio although its header promised some,
// or more frames than an int counts.
bool decodeAll(AudioFileDecoder& decoder, std::vector<std::vector<float>>& decoded) {
    // scratch holds one 65536-frame block per channel, and read fills all channels at once through
    // pointers.
    constexpr int kChunkFrames = 65536;
    const int numChannels = decoder.numChannels();
    decoded.assign(static_cast<std::size_t>(numChannels), {});
    // The header's trusted length is used only to reserve space. A length past INT_MAX is refused
    // before anything is read, and a length of zero or less reserves nothing.
    if (const auto trusted = decoder.trustedLengthFrames(); trusted > INT_MAX)
        return false;
    else if (trusted > 0)
        for (auto& channel : decoded)
            channel.reserve(static_cast<std::size_t>(trusted));

    std::vector<float> scratch(static_cast<std::size_t>(numChannels) * kChunkFrames);
    std::vector<float*> pointers;
    for (int c = 0; c < numChannels; ++c)
        pointers.push_back(scratch.data() + static_cast<std::size_t>(c) * kChunkFrames);
    std::int64_t frames = 0;
    // The loop ends when read returns 0.
    while (const int got = decoder.read(pointers.data(), kChunkFrames)) {
        frames += got;
        // The running count is checked after each chunk, so decoding stops as soon as it passes
        // int range.
        if (frames > INT_MAX)
            return false;
        for (int c = 0; c < numChannels; ++c)
            decoded[static_cast<std::size_t>(c)].insert(decoded[static_cast<std::size_t>(c)].end(),
                                                        pointers[static_cast<std::size_t>(c)],
                                                        pointers[static_cast<std::size_t>(c)] + got);
    }
    // Reading 0 frames succeeds only when the header declared 0, which gives empty channels.
    // Reading 0 frames after a header declared 1000 fails.
    return frames > 0 || decoder.declaredFrames() == 0;
}

} // namespace

// Rounds to the nearest frame, so 44100 frames taken from 44100 Hz to 48000 Hz gives 48000.
std::int64_t AssetLoader::resampledLength(std::int64_t frames, double fromRate, double toRate) {
    return std::llround(toRate * static_cast<double>(frames) / fromRate);
}

std::vector<float> AssetLoader::resample(const float* input, int inputFrames, double fromRate, double toRate,
                                         int outFrames) {
    std::vector<float> output(static_cast<std::size_t>(outFrames > 0 ? outFrames : 0));
    if (outFrames <= 0)
        return output;
    juce::LagrangeInterpolator interpolator;
    // The ratio is input samples per output sample, about 0.919 for 44100 to 48000. A fresh
    // interpolator per call means no state carries from one channel to the next, and the final 0
    // means no wrap-around.
    interpolator.process(fromRate / toRate, input, output.data(), outFrames, inputFrames, 0);
    return output;
}

std::shared_ptr<const AudioAsset> AssetLoader::load(const std::string& path, double sessionRate, std::string& code,
                                                    std::string& message) {
    const juce::File file(juce::String::fromUTF8(path.c_str()));
    // The stamp is taken only for an existing file, and a missing stamp is reported as not found
    // too.
    const auto stamp = file.existsAsFile() ? AssetCacheFile::stampOf(path) : std::nullopt;
    if (!stamp)
        return notFound(path, code, message);

    bool defaultDirectory = false;
    const std::string directory = AssetCacheFile::directory(defaultDirectory);
    const std::string cacheName = AssetCacheFile::fileName(*stamp, sessionRate);
    DirectoryHandle cacheDir;
    // Here the directory is opened with false. The write step retries with true only if this open
    // fails.
    cacheDir.fd = AssetCacheFile::openDirectory(directory, defaultDirectory, false);
    if (cacheDir.fd >= 0) {
        // A cache hit returns the mapped asset without decoding.
        if (auto mapped = AssetCacheFile::map(cacheDir.fd, cacheName))
            return mapped;
    }

    AudioFileDecoder::OpenError openError = AudioFileDecoder::OpenError::none;
    const auto decoder = AudioFileDecoder::open(path, openError);
    // Only a decoder that reports notFound gives not-found; any other open failure is unreadable.
    if (decoder == nullptr)
        return openError == AudioFileDecoder::OpenError::notFound ? notFound(path, code, message)
                                                                   : unreadable(path, code, message);

    auto asset = std::make_shared<AudioAsset>();
    // An allocation failure while decoding or resampling is reported as unreadable instead of
    // propagating.
    try {
        std::vector<std::vector<float>> decoded;
        if (!decodeAll(*decoder, decoded))
            return unreadable(path, code, message);
        const std::int64_t fileFrames = decoded.empty() ? 0 : static_cast<std::int64_t>(decoded[0].size());
        const double fileRate = decoder->sampleRate();
        // A file rate of zero or less, or one within 1e-6 of the session rate, keeps the decoded
        // frames as they are.
        const bool resampling = fileRate > 0.0 && std::abs(fileRate - sessionRate) > 1e-6;
        const std::int64_t assetFrames = resampling ? resampledLength(fileFrames, fileRate, sessionRate) : fileFrames;
        // Sample counts are ints downstream: longer results are refused, not truncated.
        if (assetFrames > INT_MAX)
            return unreadable(path, code, message);
        asset->sampleRate = fileRate;
        if (resampling) {
            for (auto& channel : decoded) {
                auto resampled = resample(channel.data(), static_cast<int>(fileFrames), fileRate, sessionRate,
                                          static_cast<int>(assetFrames));
                // Each decoded channel is freed once its resampled copy exists, which keeps down
                // the memory held at once.
                channel = std::vector<float>();
                asset->channels.push_back(std::move(resampled));
            }
            asset->sampleRate = sessionRate;
        } else {
            asset->channels = std::move(decoded);
        }
    } catch (const std::bad_alloc&) {
        return unreadable(path, code, message);
    }

    // Worked in int64: 2 channels × 10,000,000 frames × 4 bytes gives 80,000,000.
    const std::int64_t dataBytes = static_cast<std::int64_t>(asset->numChannels()) * asset->numFrames() *
                                   static_cast<std::int64_t>(sizeof(float));
    if (dataBytes > AssetCacheFile::thresholdBytes()) {
        if (cacheDir.fd < 0)
            cacheDir.fd = AssetCacheFile::openDirectory(directory, defaultDirectory, true);
        // If the write or the mapping fails, the in-memory asset is returned instead.
        if (cacheDir.fd >= 0 && AssetCacheFile::write(cacheDir.fd, cacheName, *asset)) {
            if (auto mapped = AssetCacheFile::map(cacheDir.fd, cacheName))
                return mapped;
        }
    }
    return asset;
}

} // namespace quenlar::engine
