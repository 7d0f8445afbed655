// One audio block of the test gain effect through quenlar-plugin-host (the
// engine's side of the exchange: copy in, release the sequence number, post the
// wake semaphore, spin until the host answers, copy out) beside the same
// plugin processed in process, at 64, 256 and 1024 samples. Rounds of both
// are interleaved; every block is timed on its own and the table gives the
// median and the 99th percentile per block and the ratio of the medians.
// Back to back, the host's workers are still spinning when the next block
// comes; "paced" leaves a block's duration at 48 kHz between blocks, as an
// audio device does, so the workers have gone to sleep and the semaphore post
// wakes one.
//
//   serve_roundtrip_bench [rounds] [blocks per round]
#include "bridge/Envelope.h"
#include "bridge/Frame.h"
#include "engine/platform/ProcessStdio.h"
#include "engine/platform/RealtimeThread.h"
#include "engine/plugin_host/PluginDescription.h"
#include "engine/plugin_host/PluginDsp.h"
#include "engine/plugin_sandbox/ShmRegion.h"
#include "tests/plugins/TestPluginCatalog.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <semaphore.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace quenlar;
using Clock = std::chrono::steady_clock;

namespace {

// quenlar-plugin-host in serve mode with its pipes; requests are answered in order.
class HostProcess {
public:
    HostProcess(const std::string& semaphore) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string path = QUENLAR_PLUGIN_HOST_PATH;
        std::vector<char*> argv{path.data(), const_cast<char*>("--serve"), const_cast<char*>("--sem"),
                                const_cast<char*>(semaphore.c_str()), nullptr};
        if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toHost = in[1];
        fromHost = out[0];
    }
    ~HostProcess() {
        ::close(toHost);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fromHost);
    }

    bridge::json request(const std::string& method, const bridge::json& params) {
        const std::string payload =
            bridge::json{{"v", 1}, {"id", "b"}, {"kind", "req"}, {"method", method}, {"params", params}}.dump();
        const std::string frame = bridge::encodeFrame(payload);
        engine::writeAll(toHost, frame.data(), frame.size());
        std::uint8_t buffer[4096];
        for (;;) {
            if (auto message = decoder.next())
                return bridge::json::parse(*message);
            const ssize_t n = ::read(fromHost, buffer, sizeof buffer);
            if (n <= 0) {
                std::fprintf(stderr, "the plugin host ended\n");
                std::exit(1);
            }
            decoder.feed(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid = -1;
    int toHost = -1;
    int fromHost = -1;
    bridge::FrameDecoder decoder;
};

struct Stats {
    double median = 0.0;
    double p99 = 0.0;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int blocksPerRound = argc > 2 ? std::atoi(argv[2]) : 2000;
    juce::ScopedJuceInitialiser_GUI juceInit;
    const auto types = testplugins::probe(testplugins::bundlePath("QuenlarTestGain"));
    if (types.empty()) {
        std::fprintf(stderr, "test gain plugin not found\n");
        return 1;
    }

    // In process: the engine's own plugin processor.
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    juce::String error;
    auto instance = formats.createPluginInstance(types.front(), 48000.0, 1024, error);
    engine::negotiateStereoBuses(*instance);
    engine::PluginDsp inProcess(std::move(instance), "gain");
    inProcess.prepare(48000.0, 8192);

    // Through the host: the block, the semaphore, the host with the same plugin.
    const std::string semName = engine::wakeSemaphoreName(::getpid(), 1);
    ::sem_unlink(semName.c_str());
    sem_t* sem = ::sem_open(semName.c_str(), O_CREAT | O_EXCL, 0600, 0);
    const std::string blockName = engine::shmRegionName(::getpid(), 1);
    std::string shmError;
    engine::ShmRegion* region = engine::createShmRegion(blockName, shmError);
    if (sem == SEM_FAILED || region == nullptr)
        return 1;
    HostProcess host(semName);
    const auto loaded = host.request("plug.load", {{"instanceId", "1"},
                                                   {"description", engine::describePlugin(types.front())},
                                                   {"shmName", blockName}});
    ::shm_unlink(blockName.c_str());
    const auto prepared = host.request("plug.prepare", {{"instanceId", "1"}, {"sampleRate", 48000.0}, {"maxBlock", 8192}});
    if (!loaded.value("ok", false) || !prepared.value("ok", false)) {
        std::fprintf(stderr, "%s\n%s\n", loaded.dump().c_str(), prepared.dump().c_str());
        return 1;
    }
    // The engine's audio thread runs at real-time priority where it may.
    engine::RealtimeThread::promoteCurrentThread(engine::RealtimeThread::mixWorkerPriority());

    std::vector<float> left(8192), right(8192);
    float* channels[2] = {left.data(), right.data()};
    auto fill = [&](int n) {
        for (int i = 0; i < n; ++i)
            left[i] = right[i] = static_cast<float>(std::sin(0.05 * i));
    };
    auto throughHost = [&](int n) {
        std::copy_n(left.data(), n, region->audio0);
        std::copy_n(right.data(), n, region->audio1);
        region->samples = n;
        region->channels = 2;
        region->eventCount = 0;
        region->hasMidi = 0;
        const std::uint64_t seq = engine::shmLoad(region->requestSeq, std::memory_order_relaxed) + 1;
        engine::shmStore(region->requestSeq, seq);
        ::sem_post(sem);
        while (engine::shmLoad(region->doneSeq) < seq)
            engine::RealtimeThread::pauseHint();
        std::copy_n(region->audio0, n, left.data());
        std::copy_n(region->audio1, n, right.data());
    };

    std::printf("| samples | in process, median / p99 (us) | host back to back, median / p99 (us) | ratio | "
                "host paced, median / p99 (us) | ratio |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (int n : {64, 256, 1024}) {
        std::vector<double> local, remote, paced;
        for (int round = 0; round < rounds; ++round) {
            for (int b = 0; b < blocksPerRound; ++b) {
                fill(n);
                const auto t0 = Clock::now();
                inProcess.process(channels, 2, n);
                local.push_back(micros(Clock::now() - t0));
            }
            for (int b = 0; b < blocksPerRound; ++b) {
                fill(n);
                const auto t0 = Clock::now();
                throughHost(n);
                remote.push_back(micros(Clock::now() - t0));
            }
            const auto period = std::chrono::microseconds(n * 1'000'000 / 48'000);
            for (int b = 0; b < std::max(blocksPerRound / 10, 1); ++b) {
                fill(n);
                std::this_thread::sleep_for(period);
                const auto t0 = Clock::now();
                throughHost(n);
                paced.push_back(micros(Clock::now() - t0));
            }
        }
        const Stats a = stats(local), b = stats(remote), c = stats(paced);
        std::printf("| %d | %.2f / %.2f | %.2f / %.2f | %.1f | %.2f / %.2f | %.1f |\n", n, a.median, a.p99, b.median,
                    b.p99, b.median / a.median, c.median, c.p99, c.median / a.median);
    }
    host.request("plug.shutdown", bridge::json::object());
    engine::unmapShmRegion(region);
    ::sem_close(sem);
    ::sem_unlink(semName.c_str());
    return 0;
}
