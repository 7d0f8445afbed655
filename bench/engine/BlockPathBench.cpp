// Time per block of the engine's block path, driven through the test pump
// ("audio.testPump"), with one mix thread (QUENLAR_MIX_THREADS=1) beside the
// default pool, for sessions of N tracks each looping a one-second stereo clip
// through one insert (a compressor unless --insert says otherwise).
//
// Two ways of running blocks, both interleaved between the two engines in
// rounds, medians over the rounds:
//  - back to back: pumps of many blocks, per block = pump time / blocks;
//  - paced: one block per pump call, one call per block period (as a device
//    asks), each call timed: median, 99th percentile, the longest, and how
//    many calls took longer than a block lasts (a device's overruns).
//
// The pump's caller stands in for the device thread: with --caller-priority P
// (P >= 1) it runs under SCHED_FIFO at P, as an audio server's client thread
// does (JACK's default is 10); 0 (the default) leaves it at normal priority.
//
// Usage: block_path_bench [--tracks 2,8,32,128,512] [--blocks 64,128,512]
//                         [--rounds 7] [--paced-blocks 400] [--insert compressor]
//                         [--caller-priority 0] [--second-threads N]
// --second-threads gives the second engine N mix threads instead of the default
// (1 compares two identical engines: the noise floor of the ratios).
#include "engine/dispatcher/Dispatcher.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/juce_audio_service/JuceAudioService.h"
#include "engine/platform/RealtimeThread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

using namespace quenlar::engine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 44100;

std::vector<int> listOf(const char* text) {
    std::vector<int> values;
    for (const char* p = text; *p != '\0';) {
        values.push_back(std::atoi(p));
        const char* comma = std::strchr(p, ',');
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    return values;
}

// A 32-bit float stereo WAV: 441 Hz left, 662 Hz right, one second.
void writeLoop(const std::string& path) {
    std::vector<float> frames(2 * kRate);
    for (int i = 0; i < kRate; ++i) {
        frames[2 * i] = 0.2f * static_cast<float>(std::sin(6.283185307179586 * 441.0 * i / kRate));
        frames[2 * i + 1] = 0.2f * static_cast<float>(std::sin(6.283185307179586 * 662.0 * i / kRate));
    }
    const auto u32 = [](std::ofstream& f, std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [](std::ofstream& f, std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream f(path, std::ios::binary);
    const std::uint32_t bytes = static_cast<std::uint32_t>(frames.size() * 4);
    f.write("RIFF", 4);
    u32(f, 36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(f, 16);
    u16(f, 3); // IEEE float
    u16(f, 2);
    u32(f, kRate);
    u32(f, kRate * 8);
    u16(f, 8);
    u16(f, 32);
    f.write("data", 4);
    u32(f, bytes);
    f.write(reinterpret_cast<const char*>(frames.data()), bytes);
}

std::string writeProject(const std::string& folder, const std::string& wav, int tracks, const std::string& insert) {
    json list = json::array();
    for (int i = 0; i < tracks; ++i) {
        const std::string n = std::to_string(i);
        json track = {{"id", "t" + n},
                      {"gain", 1.0 / tracks},
                      {"clips", json::array({{{"id", "c" + n}, {"kind", "audio"}, {"filePath", wav},
                                              {"timelineStartSample", 0}, {"sourceOffsetSamples", 0},
                                              {"lengthSamples", kRate}}})}};
        track["inserts"] = json::array();
        if (!insert.empty())
            track["inserts"].push_back({{"id", "fx" + n}, {"type", insert}, {"params", json::object()}});
        list.push_back(track);
    }
    const std::string path = folder + "/tracks-" + std::to_string(tracks) + ".qnl";
    std::ofstream(path) << json{{"schemaVersion", 24}, {"sampleRate", kRate}, {"tracks", list}}.dump();
    return path;
}

// One engine with its pump; the mix thread count is read when the core is made.
struct Engine {
    EngineCore core{nullptr};
    JuceAudioService audio{&core};
    Dispatcher dispatcher{&audio, &core};

    void command(const char* method, const json& params) {
        quenlar::bridge::Request request;
        request.method = method;
        request.params = params;
        std::string code, message;
        dispatcher.dispatchEngineCommand(request, code, message);
        if (!code.empty()) {
            std::fprintf(stderr, "%s failed: %s %s\n", method, code.c_str(), message.c_str());
            std::exit(1);
        }
    }
    void pump(int blocks, int blockSize) { audio.testPump(blocks, blockSize, 2); }
    void play(const std::string& project) {
        command("transport.stop", json::object());
        command("session.load", {{"path", project}});
        command("transport.setLoop", {{"enabled", true}, {"startSample", 0}, {"endSample", kRate}});
        command("transport.play", json::object());
    }
};

std::unique_ptr<Engine> engineWith(const char* mixThreads) {
    if (mixThreads != nullptr)
        setenv("QUENLAR_MIX_THREADS", mixThreads, 1);
    else
        unsetenv("QUENLAR_MIX_THREADS");
    auto e = std::make_unique<Engine>();
    unsetenv("QUENLAR_MIX_THREADS");
    return e;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]));
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty())
        return 0.0;
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(p * v.size())) - 1);
    return v[k];
}

double microsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// Paced blocks of one engine: one pump call per block period; each call's time in us.
void pacedRun(Engine& e, int blockSize, int blocks, std::vector<double>& out) {
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * blockSize / kRate));
    auto next = Clock::now() + period;
    for (int b = 0; b < blocks; ++b) {
        std::this_thread::sleep_until(next);
        const auto t = Clock::now();
        e.pump(1, blockSize);
        out.push_back(microsSince(t));
        next += period;
        if (next < Clock::now())
            next = Clock::now() + period; // a late wake-up does not make the next blocks run back to back
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> trackCounts{2, 8, 32, 128, 512};
    std::vector<int> blockSizes{64, 128, 512};
    int rounds = 7;
    int pacedBlocks = 400;
    std::string insert = "compressor";
    int callerPriority = 0;
    std::string secondThreads;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--tracks")
            trackCounts = listOf(argv[i + 1]);
        else if (key == "--blocks")
            blockSizes = listOf(argv[i + 1]);
        else if (key == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (key == "--paced-blocks")
            pacedBlocks = std::max(10, std::atoi(argv[i + 1]));
        else if (key == "--insert")
            insert = argv[i + 1] == std::string("none") ? "" : argv[i + 1];
        else if (key == "--caller-priority")
            callerPriority = std::max(0, std::atoi(argv[i + 1]));
        else if (key == "--second-threads")
            secondThreads = argv[i + 1];
    }
    // The caller is real-time only while it pumps, so that the threads the
    // engines start on the way (loaders) do not inherit its policy.
    const auto callerScheduling = [callerPriority](bool pumping) {
        if (callerPriority <= 0)
            return;
        int error = 0;
        if (pumping && !RealtimeThread::promoteCurrentThread(callerPriority, &error)) {
            std::fprintf(stderr, "SCHED_FIFO %d refused (error %d)\n", callerPriority, error);
            std::exit(1);
        }
        if (!pumping) {
            sched_param normal{};
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        }
    };

    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("block-path-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    setenv("QUENLAR_TEST_MODE", "1", 1);
    setenv("QUENLAR_CACHE_DIR", (folder / "cache").c_str(), 1);
    const std::string wav = (folder / "loop.wav").string();
    writeLoop(wav);

    juce::ScopedJuceInitialiser_GUI juceScope;
    auto one = engineWith("1");
    auto pool = engineWith(secondThreads.empty() ? nullptr : secondThreads.c_str());
    std::printf("block path through the test pump, one %s per track; one mix thread vs %s (%u hardware "
                "threads); caller %s\n",
                insert.empty() ? "clip, no insert," : insert.c_str(),
                secondThreads.empty() ? "default" : (secondThreads + " mix threads").c_str(),
                std::thread::hardware_concurrency(),
                callerPriority > 0 ? ("SCHED_FIFO " + std::to_string(callerPriority)).c_str() : "normal priority");
    std::printf("%6s %6s | %10s %10s %6s | %10s %10s %10s %10s %6s %6s | %8s %8s %6s %6s\n", "tracks", "block",
                "b2b 1 us", "b2b dflt", "ratio", "paced 1 med", "dflt med", "1 p99", "dflt p99", "ratio", "p99 r",
                "1 max", "dflt max", "1 over", "d over");
    for (int tracks : trackCounts) {
        const std::string project = writeProject(folder.string(), wav, tracks, insert);
        callerScheduling(false);
        one->play(project);
        pool->play(project);
        callerScheduling(true);
        for (int blockSize : blockSizes) {
            // Back to back: about 20 ms of audio per pump, at least 8 blocks.
            const int blocks = std::max(8, static_cast<int>(0.02 * kRate / blockSize) * 4);
            one->pump(blocks, blockSize); // warm both up
            pool->pump(blocks, blockSize);
            std::vector<double> b2bOne, b2bPool;
            for (int r = 0; r < rounds; ++r)
                for (int which = 0; which < 2; ++which) {
                    Engine& e = (r + which) % 2 == 0 ? *one : *pool;
                    const auto t = Clock::now();
                    e.pump(blocks, blockSize);
                    ((&e == one.get()) ? b2bOne : b2bPool).push_back(microsSince(t) / blocks);
                }
            // Paced: rounds of pacedBlocks / rounds blocks each, alternating engines.
            std::vector<double> pacedOne, pacedPool;
            const int perRound = std::max(10, pacedBlocks / rounds);
            for (int r = 0; r < rounds; ++r)
                for (int which = 0; which < 2; ++which) {
                    Engine& e = (r + which) % 2 == 0 ? *one : *pool;
                    pacedRun(e, blockSize, perRound, (&e == one.get()) ? pacedOne : pacedPool);
                }
            const double b1 = median(b2bOne), bp = median(b2bPool);
            const double p1 = median(pacedOne), pp = median(pacedPool);
            const double q1 = percentile(pacedOne, 0.99), qp = percentile(pacedPool, 0.99);
            // Blocks that took longer than they last: what a device counts as overruns.
            const double periodUs = 1e6 * blockSize / kRate;
            const auto over = [periodUs](const std::vector<double>& v) {
                return std::count_if(v.begin(), v.end(), [periodUs](double us) { return us > periodUs; });
            };
            std::printf("%6d %6d | %10.1f %10.1f %6.2f | %10.1f %10.1f %10.1f %10.1f %6.2f %6.2f | %8.0f %8.0f %6ld %6ld\n",
                        tracks, blockSize, b1, bp, bp / b1, p1, pp, q1, qp, pp / p1, qp / q1,
                        percentile(pacedOne, 1.0), percentile(pacedPool, 1.0), static_cast<long>(over(pacedOne)),
                        static_cast<long>(over(pacedPool)));
            std::fflush(stdout);
        }
    }
    std::printf("ratio = default / one thread (below 1: the pool is faster); period of a block = block / %d Hz\n", kRate);
    callerScheduling(false);
    one.reset();
    pool.reset();
    std::filesystem::remove_all(folder);
    return 0;
}
