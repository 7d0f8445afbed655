// The recorder under a studio-sized load: 16 stereo takes (32 input channels)
// at 48 kHz, captured from 256-frame blocks at the pace a device delivers them,
// for the given number of seconds of audio. Reports the writer thread's CPU per
// channel (the process's CPU while recording minus the capturing thread's own)
// and fails the run when any take dropped a sample or came out short.
// The take files go to QUENLAR_BENCH_DIR, or the system temp folder, and are
// removed afterwards (5 minutes are about 1.8 GB).
// bench/recorder/jack_rec_peer.py measures jack_rec recording 32 channels alike.
#include "engine/recorder/Recorder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using quenlar::engine::Recorder;
using quenlar::engine::TakeConfig;
using quenlar::engine::TakeResult;

constexpr int kTakes = 16;
constexpr int kInputs = 2 * kTakes;
constexpr int kBlock = 256;
constexpr double kRate = 48000.0;

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::filesystem::path scratchFolder() {
    const char* base = std::getenv("QUENLAR_BENCH_DIR");
    std::random_device rd;
    return std::filesystem::path(base != nullptr && *base != '\0' ? base
                                                                   : std::filesystem::temp_directory_path().string()) /
           ("quenlar-recorder-bench-" + std::to_string(rd()));
}

void BM_Recorder16StereoTakes(benchmark::State& state) {
    const std::int64_t frames = state.range(0) * static_cast<std::int64_t>(kRate);
    const std::int64_t blocks = (frames + kBlock - 1) / kBlock;
    // A different tone on every input, one block long, played block after block.
    std::vector<std::vector<float>> input(kInputs, std::vector<float>(kBlock));
    std::vector<const float*> ins(kInputs);
    for (int c = 0; c < kInputs; ++c) {
        for (int i = 0; i < kBlock; ++i)
            input[c][i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * (c + 1) * i / kBlock));
        ins[c] = input[c].data();
    }

    double writerCpu = 0.0, captureCpu = 0.0;
    std::int64_t dropped = 0;
    for (auto _ : state) {
        const std::filesystem::path folder = scratchFolder();
        std::vector<TakeConfig> configs;
        for (int k = 0; k < kTakes; ++k)
            configs.push_back({"track-" + std::to_string(k), 2 * k, (folder / ("take-" + std::to_string(k) + ".wav")).string(), 2});
        Recorder recorder;
        std::string error;
        if (!recorder.start(configs, kRate, 0, std::int64_t{1} << 62, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        const double processBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        double feederCpu = 0.0;
        std::thread feeder([&] {
            const double own = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            const auto begin = std::chrono::steady_clock::now();
            for (std::int64_t b = 0; b < blocks; ++b) {
                const std::int64_t position = b * kBlock;
                const int n = static_cast<int>(std::min<std::int64_t>(kBlock, frames - position));
                recorder.captureBlock(ins.data(), kInputs, position, n);
                std::this_thread::sleep_until(begin + std::chrono::duration<double>((position + n) / kRate));
            }
            feederCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - own;
        });
        feeder.join();
        const std::vector<TakeResult> results = recorder.stopAndFinalize();
        const double processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
        writerCpu += processCpu - feederCpu;
        captureCpu += feederCpu;
        for (const TakeResult& take : results) {
            dropped += take.droppedSamples;
            if (take.lengthSamples != frames)
                dropped += frames - take.lengthSamples;
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    const double iterations = static_cast<double>(state.iterations());
    const double audioSeconds = static_cast<double>(frames) / kRate;
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["writer_cpu_pct_per_channel"] = 100.0 * writerCpu / iterations / audioSeconds / kInputs;
    state.counters["capture_cpu_pct_per_channel"] = 100.0 * captureCpu / iterations / audioSeconds / kInputs;
    if (dropped != 0)
        state.SkipWithError("samples were dropped");
}

// 10 s for a quick look, 5 minutes for the figure that counts; real time, once each.
BENCHMARK(BM_Recorder16StereoTakes)->Arg(10)->Arg(300)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
