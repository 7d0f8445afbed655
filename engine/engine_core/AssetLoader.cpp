#include "engine/engine_core/AssetLoader.h"

#include "bridge/ErrorCodes.h"
#include "engine/engine_core/AssetCacheFile.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <climits>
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

std::shared_ptr<const AudioAsset> unreadable(const std::string& path, std::string& code, std::string& message) {
    code = errors::kUnreadableAudio;
    message = std::string(errors::msg::kUnreadableAudioPrefix) + path;
    return nullptr;
}

} // namespace

std::int64_t AssetLoader::resampledLength(std::int64_t frames, double fromRate, double toRate) {
    return std::llround(toRate * static_cast<double>(frames) / fromRate);
}

std::vector<float> AssetLoader::resample(const float* input, int inputFrames, double fromRate, double toRate,
                                         int outFrames) {
    std::vector<float> output(static_cast<std::size_t>(outFrames > 0 ? outFrames : 0));
    if (outFrames <= 0)
        return output;
    juce::LagrangeInterpolator interpolator;
    interpolator.process(fromRate / toRate, input, output.data(), outFrames, inputFrames, 0);
    return output;
}

std::shared_ptr<const AudioAsset> AssetLoader::load(juce::AudioFormatManager& formats, const std::string& path,
                                                    double sessionRate, std::string& code, std::string& message) {
    const juce::File file(juce::String::fromUTF8(path.c_str()));
    const auto stamp = file.existsAsFile() ? AssetCacheFile::stampOf(path) : std::nullopt;
    if (!stamp) {
        code = errors::kFileNotFound;
        message = std::string(errors::msg::kAudioFileNotFoundPrefix) + path;
        return nullptr;
    }

    bool defaultDirectory = false;
    const std::string directory = AssetCacheFile::directory(defaultDirectory);
    const std::string cacheName = AssetCacheFile::fileName(*stamp, sessionRate);
    DirectoryHandle cacheDir;
    cacheDir.fd = AssetCacheFile::openDirectory(directory, defaultDirectory, false);
    if (cacheDir.fd >= 0) {
        if (auto mapped = AssetCacheFile::map(cacheDir.fd, cacheName))
            return mapped;
    }

    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr)
        return unreadable(path, code, message);

    const std::int64_t fileFrames = reader->lengthInSamples;
    const int numChannels = static_cast<int>(reader->numChannels);
    const double fileRate = reader->sampleRate;
    const bool resampling = fileRate > 0.0 && std::abs(fileRate - sessionRate) > 1e-6;
    const std::int64_t assetFrames = resampling ? resampledLength(fileFrames, fileRate, sessionRate) : fileFrames;
    // JUCE counts samples in int: longer files (or resampled results) are refused
    // rather than truncated or overflowed.
    if (fileFrames < 0 || fileFrames > INT_MAX || assetFrames < 0 || assetFrames > INT_MAX || numChannels < 0)
        return unreadable(path, code, message);

    auto asset = std::make_shared<AudioAsset>();
    asset->sampleRate = fileRate;
    try {
        std::vector<std::vector<float>> decoded(static_cast<std::size_t>(numChannels),
                                                std::vector<float>(static_cast<std::size_t>(fileFrames)));
        if (numChannels > 0 && fileFrames > 0) {
            std::vector<float*> pointers;
            for (auto& channel : decoded)
                pointers.push_back(channel.data());
            reader->read(pointers.data(), numChannels, 0, static_cast<int>(fileFrames));
        }
        reader.reset();
        if (resampling) {
            for (auto& channel : decoded) {
                auto resampled = resample(channel.data(), static_cast<int>(fileFrames), fileRate, sessionRate,
                                          static_cast<int>(assetFrames));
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

    const std::int64_t dataBytes = static_cast<std::int64_t>(asset->numChannels()) * asset->numFrames() *
                                   static_cast<std::int64_t>(sizeof(float));
    if (dataBytes > AssetCacheFile::thresholdBytes()) {
        if (cacheDir.fd < 0)
            cacheDir.fd = AssetCacheFile::openDirectory(directory, defaultDirectory, true);
        if (cacheDir.fd >= 0 && AssetCacheFile::write(cacheDir.fd, cacheName, *asset)) {
            if (auto mapped = AssetCacheFile::map(cacheDir.fd, cacheName))
                return mapped;
        }
    }
    return asset;
}

} // namespace quenlar::engine
