// Asset cache files from arbitrary bytes: the reader maps a file only when its
// header is sound and the file holds every sample the header promises, so
// reading every sample of a mapped asset stays inside the mapping; and a file
// is never taken for a source of another shape.

#include "engine/assets/AssetCacheFile.h"
#include "tests/fuzz/FuzzTarget.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using quenlar::engine::AssetCacheFile;

namespace {

const std::string& scratchFile() {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("qnl-fuzz-cache-" + std::to_string(::getpid()) + ".qnac"))
            .string();
    return path;
}

std::string cacheFile(std::uint32_t channels, std::int64_t frames, double rate) {
    std::string bytes(32, '\0');
    const std::uint32_t head[4] = {AssetCacheFile::kMagic, AssetCacheFile::kVersion, channels, 0};
    std::memcpy(bytes.data(), head, sizeof head);
    std::memcpy(bytes.data() + 16, &frames, 8);
    std::memcpy(bytes.data() + 24, &rate, 8);
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(channels) * frames; ++i) {
        const float v = std::sin(0.1f * static_cast<float>(i));
        bytes.append(reinterpret_cast<const char*>(&v), 4);
    }
    // The source's record ends every file: its magic, then fields no map reads.
    const std::uint64_t record[8] = {AssetCacheFile::kRecordMagic, 1, 2, 3, 4, 5, 6, 7};
    bytes.append(reinterpret_cast<const char*>(record), sizeof record);
    return bytes;
}

} // namespace

std::vector<std::string> fuzzSeeds() {
    return {cacheFile(1, 16, 44100.0), cacheFile(2, 7, 48000.0), cacheFile(64, 1, 8000.0), cacheFile(3, 0, 96000.0)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto asset = AssetCacheFile::map(scratchFile());
    if (!asset)
        return 0;
    FUZZ_CHECK(asset->numChannels() >= 1 && asset->numChannels() <= 64);
    FUZZ_CHECK(asset->numFrames() >= 0);
    FUZZ_CHECK(32 + static_cast<std::uint64_t>(asset->numChannels()) * asset->numFrames() * 4 <= size);
    float sum = 0.0f;
    for (int c = 0; c < asset->numChannels(); ++c)
        for (std::int64_t i = 0; i < asset->numFrames(); ++i)
            sum += asset->channel(c)[i];
    (void)sum;

    // The same file against the shape it claims maps; against any other shape it does not.
    AssetCacheFile::Shape claimed{static_cast<std::uint32_t>(asset->numChannels()), asset->numFrames(),
                                  asset->sampleRate};
    FUZZ_CHECK(AssetCacheFile::map(scratchFile(), &claimed) != nullptr);
    AssetCacheFile::Shape other = claimed;
    other.frames += 1;
    FUZZ_CHECK(AssetCacheFile::map(scratchFile(), &other) == nullptr);
    other = claimed;
    other.channels = claimed.channels % 64 + 1;
    FUZZ_CHECK(AssetCacheFile::map(scratchFile(), &other) == nullptr);
    return 0;
}
