// Loading a 10-minute 48 kHz stereo 24-bit WAV into a 44.1 kHz session, with the
// asset cache off, writing it (miss) and mapping it (hit), beside sox and ffmpeg
// decoding and resampling the same file; a hit on the sealed cache file beside one
// on the same file after a change (its samples read once more); and the time of a
// cache hit for cache files of 64 MiB to 1 GiB. Files go to QUENLAR_BENCH_DIR (default: the
// temporary directory) and are removed at the end.

#include "engine/assets/AssetCacheFile.h"
#include "engine/assets/AssetLoader.h"
#include "engine/assets/SourceCacheFile.h"
#include "engine/platform/FileContentHash.h"
#include "engine/platform/FileIdentity.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using quenlar::engine::AssetCacheFile;
using quenlar::engine::AssetLoader;
using quenlar::engine::FileContentHash;
using quenlar::engine::FileIdentity;
using quenlar::engine::SourceCacheFile;

constexpr int kRate = 48000;
constexpr int kSeconds = 600;
constexpr double kSessionRate = 44100.0;

fs::path benchDir() {
    static const fs::path dir = [] {
        const char* base = std::getenv("QUENLAR_BENCH_DIR");
        fs::path p = fs::path(base ? base : fs::temp_directory_path().string()) / "qnl-assets-bench";
        fs::create_directories(p);
        return p;
    }();
    return dir;
}

// The 10-minute stereo 24-bit WAV: a 440 Hz sine left, 660 Hz right.
const std::string& sourceWav() {
    static const std::string path = [] {
        const auto p = (benchDir() / "ten-minutes-48k-24bit.wav").string();
        const std::uint32_t frames = kRate * kSeconds;
        const std::uint32_t dataBytes = frames * 2 * 3;
        std::ofstream out(p, std::ios::binary);
        auto put = [&](std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                out.put(static_cast<char>((v >> (8 * i)) & 0xff));
        };
        out.write("RIFF", 4);
        put(36 + dataBytes, 4);
        out.write("WAVEfmt ", 8);
        put(16, 4);
        put(1, 2);
        put(2, 2);
        put(kRate, 4);
        put(kRate * 6, 4);
        put(6, 2);
        put(24, 2);
        out.write("data", 4);
        put(dataBytes, 4);
        std::vector<char> block;
        block.reserve(6 * kRate);
        for (std::uint32_t n = 0; n < frames; ++n) {
            for (const double f : {440.0, 660.0}) {
                const auto v = static_cast<std::int32_t>(std::lround(0.5 * 8388607.0 *
                                                                     std::sin(2 * std::numbers::pi * f * n / kRate)));
                block.push_back(static_cast<char>(v & 0xff));
                block.push_back(static_cast<char>((v >> 8) & 0xff));
                block.push_back(static_cast<char>((v >> 16) & 0xff));
            }
            if (block.size() >= 6u * kRate) {
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
                block.clear();
            }
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        return p;
    }();
    return path;
}

void loadOnce(benchmark::State& state) {
    std::string code, message;
    auto asset = AssetLoader::load(sourceWav(), kSessionRate, code, message);
    if (!asset) {
        state.SkipWithError(message.c_str());
        return;
    }
    benchmark::DoNotOptimize(asset->channel(0));
    state.counters["frames"] = static_cast<double>(asset->numFrames());
    state.counters["mapped"] = asset->mapBase != nullptr ? 1 : 0;
}

void BM_Load10MinWav_CacheOff(benchmark::State& state) {
    sourceWav();
    ::setenv("QUENLAR_CACHE_DIR", (benchDir() / "cache-off").c_str(), 1);
    ::setenv("QUENLAR_STREAM_THRESHOLD_MB", "1000000", 1);
    for (auto _ : state)
        loadOnce(state);
}

void BM_Load10MinWav_CacheMiss(benchmark::State& state) {
    sourceWav();
    const auto cache = benchDir() / "cache-miss";
    ::setenv("QUENLAR_CACHE_DIR", cache.c_str(), 1);
    ::setenv("QUENLAR_STREAM_THRESHOLD_MB", "0", 1);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(cache);
        state.ResumeTiming();
        loadOnce(state);
    }
}

// The cache file of the 10-minute asset, written (and sealed as checked) by a first load.
fs::path hitCacheFile() {
    sourceWav();
    const auto dir = benchDir() / "cache-hit";
    ::setenv("QUENLAR_CACHE_DIR", dir.c_str(), 1);
    ::setenv("QUENLAR_STREAM_THRESHOLD_MB", "0", 1);
    std::string code, message;
    AssetLoader::load(sourceWav(), kSessionRate, code, message);
    return dir / SourceCacheFile(sourceWav(), *FileIdentity::ofPath(sourceWav()), kSessionRate, true).name();
}

// A hit on the sealed file: its samples were checked once, when it was written.
void BM_Load10MinWav_CacheHit(benchmark::State& state) {
    hitCacheFile();
    for (auto _ : state)
        loadOnce(state);
}

// A hit on the same file after its modification time moved (as a write by
// another program moves it): every sample is read against the source's range
// once more, which is what every hit cost while no file was ever sealed.
void BM_Load10MinWav_CacheHitUnsealed(benchmark::State& state) {
    const fs::path file = hitCacheFile();
    for (auto _ : state) {
        state.PauseTiming();
        const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
            state.SkipWithError("no cache file to change");
            return;
        }
        state.ResumeTiming();
        loadOnce(state);
    }
}

// Times one shell command per iteration.
void runCommand(benchmark::State& state, const std::string& command) {
    sourceWav();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError(("failed: " + command).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_Sox10MinWav_To44k1(benchmark::State& state) {
    runCommand(state, "sox '" + sourceWav() + "' -t f32 -r 44100 /dev/null");
}

void BM_Ffmpeg10MinWav_To44k1(benchmark::State& state) {
    runCommand(state, "ffmpeg -nostdin -loglevel error -i '" + sourceWav() + "' -ar 44100 -c:a pcm_f32le -f null -");
}

// A cache hit through the whole loader for a cache file of state.range(0) MiB.
void BM_CacheHitBySize(benchmark::State& state) {
    const std::int64_t mib = state.range(0);
    const auto dir = benchDir() / ("hit-" + std::to_string(mib));
    fs::create_directories(dir);
    const auto source = (dir / "source.wav").string();
    { std::ofstream(source) << "stands for a " << mib << " MiB recording"; }
    const SourceCacheFile named(source, *FileIdentity::ofPath(source), kSessionRate, false);
    const auto cacheFile = dir / named.name();
    const std::int64_t frames = mib * 1024 * 1024 / 8;   // stereo floats
    {
        std::ofstream out(cacheFile, std::ios::binary);
        const std::uint32_t head[4] = {AssetCacheFile::kMagic, AssetCacheFile::kVersion, 2, 0};
        out.write(reinterpret_cast<const char*>(head), sizeof head);
        out.write(reinterpret_cast<const char*>(&frames), 8);
        out.write(reinterpret_cast<const char*>(&kSessionRate), 8);
        std::vector<float> chunk(1 << 20, 0.25f);
        for (std::int64_t written = 0; written < 2 * frames; written += static_cast<std::int64_t>(chunk.size()))
            out.write(reinterpret_cast<const char*>(chunk.data()),
                      static_cast<std::streamsize>(std::min<std::int64_t>(chunk.size(), 2 * frames - written) * 4));
        const int sourceFd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        const AssetCacheFile::SourceRecord record = named.record(FileContentHash::of(sourceFd).value_or(0));
        ::close(sourceFd);
        const std::uint64_t fields[8] = {AssetCacheFile::kRecordMagic, record.slot, record.device, record.inode,
                                         static_cast<std::uint64_t>(record.sizeBytes),
                                         static_cast<std::uint64_t>(record.mtimeNanos),
                                         static_cast<std::uint64_t>(record.ctimeNanos), record.contentHash};
        out.write(reinterpret_cast<const char*>(fields), sizeof fields);
    }
    ::setenv("QUENLAR_CACHE_DIR", dir.c_str(), 1);
    for (auto _ : state) {
        std::string code, message;
        auto asset = AssetLoader::load(source, kSessionRate, code, message);
        if (!asset || asset->numFrames() != frames) {
            state.SkipWithError("cache file was not mapped");
            return;
        }
        benchmark::DoNotOptimize(asset->channel(1)[frames - 1]);
    }
    fs::remove_all(dir);
}

} // namespace

BENCHMARK(BM_Load10MinWav_CacheOff)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Load10MinWav_CacheMiss)->Unit(benchmark::kMillisecond)->Iterations(3);
// One hit per repetition, so the reported median is the median hit.
BENCHMARK(BM_Load10MinWav_CacheHit)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(21);
BENCHMARK(BM_Load10MinWav_CacheHitUnsealed)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(21);
BENCHMARK(BM_Sox10MinWav_To44k1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Ffmpeg10MinWav_To44k1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CacheHitBySize)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond)->Iterations(50);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(benchDir(), ignored);
    return 0;
}
