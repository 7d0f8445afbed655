// The engine's first sight of a file it has never seen (a fresh copy each
// round, so no verdict or cache file of an earlier round counts): the probe,
// then the load into a 44.1 kHz session, with the child-process check of
// libvorbisfile and FFmpeg files on as in the engine; beside the ffmpeg and sox
// command lines decoding the same file to 32-bit floats. Files: Ogg Vorbis
// (sox) and MP3 (lame) of 10 minutes and of 10 seconds, stereo, 44.1 kHz
// (Debian's sox reads no MP3: its column is empty there).
// Runs are interleaved, rounds given as the first argument (default 5);
// medians and ratios are printed. Files go to QUENLAR_BENCH_DIR (default: the
// temporary directory) and are removed at the end.

#include "bench/assets/DecodeBenchTiming.h"
#include "engine/assets/AssetLoader.h"
#include "engine/assets/AudioFileProbe.h"
#include "engine/assets/IsolatedDecodeCheck.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quenlar::engine::AssetLoader;
using quenlar::engine::AudioFileProbe;

constexpr int kRate = 44100;

using quenlar::bench::median;
using quenlar::bench::seconds;

bool shell(const std::string& command) { return std::system((command + " </dev/null").c_str()) == 0; }

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const char* base = std::getenv("QUENLAR_BENCH_DIR");
    const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) / "qnl-first-decode-bench";
    fs::create_directories(dir);
    ::setenv("QUENLAR_CACHE_DIR", (dir / "cache").c_str(), 1);
    ::setenv("QUENLAR_STREAM_THRESHOLD_MB", "1000000", 1);   // decoded assets stay in memory
    quenlar::engine::IsolatedDecodeCheck::enable(QUENLAR_AUDIO_CHECKER);

    struct Row {
        std::string name, path;
        bool soxReads;
        std::vector<double> probe, load, ffmpeg, sox;
    };
    std::vector<Row> rows;
    for (const int length : {600, 10}) {
        const std::string wav = (dir / ("source-" + std::to_string(length) + ".wav")).string();
        const std::string ogg = (dir / ("sound-" + std::to_string(length) + ".ogg")).string();
        const std::string mp3 = (dir / ("sound-" + std::to_string(length) + ".mp3")).string();
        if (!shell("sox -n -r 44100 -b 16 -c 2 '" + wav + "' synth " + std::to_string(length) + " sine 440 sine 660") ||
            !shell("sox '" + wav + "' '" + ogg + "'") || !shell("lame --quiet '" + wav + "' '" + mp3 + "'")) {
            std::fprintf(stderr, "encoding the sources failed\n");
            return 1;
        }
        rows.push_back({"Ogg Vorbis " + std::to_string(length) + " s", ogg, true, {}, {}, {}, {}});
        rows.push_back({"MP3 " + std::to_string(length) + " s", mp3, false, {}, {}, {}, {}});
    }

    for (int round = 0; round < rounds; ++round) {
        for (auto& row : rows) {
            const std::string fresh = row.path + ".round" + std::to_string(round) + fs::path(row.path).extension().string();
            fs::copy_file(row.path, fresh, fs::copy_options::overwrite_existing);
            row.probe.push_back(seconds([&] {
                std::string code, message;
                const auto result = AudioFileProbe::probe({{"filePaths", {fresh}}}, code, message);
                return result["files"][0].value("lengthSamples", 0ll) > 0;
            }));
            row.load.push_back(seconds([&] {
                std::string code, message;
                return AssetLoader::load(fresh, kRate, code, message) != nullptr;
            }));
            row.ffmpeg.push_back(seconds([&] {
                return shell("ffmpeg -nostdin -loglevel error -i '" + fresh + "' -c:a pcm_f32le -f null -");
            }));
            if (row.soxReads)
                row.sox.push_back(seconds([&] { return shell("sox '" + fresh + "' -t f32 /dev/null"); }));
            fs::remove(fresh);
        }
    }
    std::printf("First probe and load of a file not seen before (check in a child on), %d interleaved rounds, "
                "medians\n",
                rounds);
    std::printf("| file | engine probe (s) | engine load (s) | probe + load (s) | ffmpeg (s) | sox (s) | "
                "(probe + load) / ffmpeg | (probe + load) / sox |\n|---|---|---|---|---|---|---|---|\n");
    for (const auto& row : rows) {
        const double probe = median(row.probe), load = median(row.load), ffmpeg = median(row.ffmpeg);
        std::printf("| %s | %.3f | %.3f | %.3f | %.3f | ", row.name.c_str(), probe, load, probe + load, ffmpeg);
        if (row.soxReads) {
            const double sox = median(row.sox);
            std::printf("%.3f | %.2f | %.2f |\n", sox, (probe + load) / ffmpeg, (probe + load) / sox);
        } else {
            std::printf("- | %.2f | - |\n", (probe + load) / ffmpeg);
        }
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
