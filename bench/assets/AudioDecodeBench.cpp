// Loading 10-minute stereo files into a 44.1 kHz session through the asset
// loader (asset cache off), beside the ffmpeg command line decoding (and, for
// the 48 kHz WAV, resampling) the same file to 32-bit floats: an MP3 (lame,
// 128 kb/s) and an AAC file (ffmpeg, in M4A) at 44.1 kHz, and a 48 kHz 24-bit
// WAV; and the probe of each file. Runs are interleaved, rounds given as the
// first argument (default 5); medians and ratios are printed. Files go to
// QUENLAR_BENCH_DIR (default: the temporary directory) and are removed at the end.

#include "bench/assets/DecodeBenchTiming.h"
#include "engine/assets/AssetLoader.h"
#include "engine/assets/AudioFileProbe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quenlar::engine::AssetLoader;
using quenlar::engine::AudioFileProbe;

constexpr int kRate = 44100;
constexpr int kSeconds = 600;

fs::path benchDir() {
    const char* base = std::getenv("QUENLAR_BENCH_DIR");
    fs::path p = fs::path(base ? base : fs::temp_directory_path().string()) / "qnl-decode-bench";
    fs::create_directories(p);
    return p;
}

void put(std::ofstream& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}

// 10 minutes of 16-bit stereo: a chord left, a slow sweep right, and a little noise
// so the encoders have work to do.
std::string writeSource(const fs::path& dir) {
    const auto path = (dir / "source.wav").string();
    const std::uint32_t frames = kRate * kSeconds;
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    put(out, 36 + frames * 4, 4);
    out.write("WAVEfmt ", 8);
    put(out, 16, 4);
    put(out, 1, 2);
    put(out, 2, 2);
    put(out, kRate, 4);
    put(out, kRate * 4, 4);
    put(out, 4, 2);
    put(out, 16, 2);
    out.write("data", 4);
    put(out, frames * 4, 4);
    std::uint32_t seed = 1;
    double sweepPhase = 0;
    for (std::uint32_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / kRate;
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
        const double left = 0.2 * (std::sin(2 * std::numbers::pi * 220 * t) + std::sin(2 * std::numbers::pi * 277 * t) +
                                   std::sin(2 * std::numbers::pi * 330 * t)) + noise;
        sweepPhase += 2 * std::numbers::pi * (200 + 4000 * (0.5 + 0.5 * std::sin(t / 10))) / kRate;
        const double right = 0.5 * std::sin(sweepPhase) + noise;
        for (const double v : {left, right})
            put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767))), 2);
    }
    return path;
}

using quenlar::bench::median;
using quenlar::bench::seconds;

bool engineLoad(const std::string& path) {
    std::string code, message;
    const auto asset = AssetLoader::load(path, kRate, code, message);
    return asset != nullptr && asset->numFrames() == static_cast<std::int64_t>(kRate) * kSeconds;
}

bool engineProbe(const std::string& path, int fileRate) {
    std::string code, message;
    const auto result = AudioFileProbe::probe({{"filePaths", {path}}}, code, message);
    return result["files"][0].value("lengthSamples", 0ll) == static_cast<long long>(fileRate) * kSeconds;
}

bool ffmpegDecode(const std::string& path) {
    const std::string command =
        "ffmpeg -nostdin -loglevel error -i '" + path + "' -ar 44100 -c:a pcm_f32le -f null - </dev/null";
    return std::system(command.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto dir = benchDir();
    ::setenv("QUENLAR_CACHE_DIR", (dir / "cache").c_str(), 1);
    ::setenv("QUENLAR_STREAM_THRESHOLD_MB", "1000000", 1);   // decoded assets stay in memory
    const auto source = writeSource(dir);
    const auto mp3 = (dir / "ten-minutes.mp3").string();
    const auto aac = (dir / "ten-minutes.m4a").string();
    const auto wav = (dir / "ten-minutes-48k-24bit.wav").string();
    if (std::system(("lame --quiet '" + source + "' '" + mp3 + "'").c_str()) != 0 ||
        std::system(("sox -n -r 48000 -b 24 -c 2 '" + wav + "' synth 600 sine 440 sine 660").c_str()) != 0 ||
        std::system(("ffmpeg -nostdin -loglevel error -y -i '" + source + "' -c:a aac -b:a 128k '" + aac + "'").c_str()) != 0) {
        std::fprintf(stderr, "encoding the source failed\n");
        return 1;
    }

    struct Row {
        const char* name;
        std::string path;
        int rate;
        std::vector<double> load, probe, ffmpeg;
    } rows[] = {{"MP3 (lame 128 kb/s)", mp3, kRate, {}, {}, {}},
                {"AAC in M4A (128 kb/s)", aac, kRate, {}, {}, {}},
                {"WAV 48 kHz 24-bit (resampled)", wav, 48000, {}, {}, {}}};
    for (int round = 0; round < rounds; ++round) {
        for (auto& row : rows) {
            row.load.push_back(seconds([&] { return engineLoad(row.path); }));
            row.probe.push_back(seconds([&] { return engineProbe(row.path, row.rate); }));
            row.ffmpeg.push_back(seconds([&] { return ffmpegDecode(row.path); }));
        }
    }
    std::printf("10 minutes stereo into a 44.1 kHz session, %d interleaved rounds, medians\n", rounds);
    std::printf("| file | engine load (s) | ffmpeg decode (s) | load / ffmpeg | engine probe (ms) |\n|---|---|---|---|---|\n");
    for (const auto& row : rows) {
        const double load = median(row.load), ffmpeg = median(row.ffmpeg);
        std::printf("| %s | %.3f | %.3f | %.2f | %.1f |\n", row.name, load, ffmpeg, load / ffmpeg,
                    1000 * median(row.probe));
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
