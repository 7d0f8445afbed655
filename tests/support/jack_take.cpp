// jack_take: records JACK output ports into a WAV file for the protocol tests,
// losing nothing and telling the server's faults from the recorded program's.
//
//   jack_take <file.wav> <frames> <port>...   (server: JACK_DEFAULT_SERVER)
//
// The whole take is held in memory, allocated and touched before the client
// activates, so the process callback only copies: a recorder thread that the
// scheduler holds up cannot drop samples, as a ring buffer emptied by a disk
// thread does. The ports are all connected before recording starts, and it
// starts at a cycle's first frame, so the channels line up from the first
// sample. "armed" is printed (and flushed) when it starts. At the end one line
// reports what the server did meanwhile:
//   frames <n> cycles <n> xruns <n> skipped <n> longest <us>
// and, before it, one line for each cycle that came more than a second after
// the one before (the machine held the graph up that long; at most 256):
//   stall <first frame of the cycle in the take> <us since the cycle before>
// xruns: the server's reports of cycles finished late (on a loaded machine,
// the machine's doing); skipped: frames the server's clock moved past between
// recorded cycles, which no client saw (0 unless the server lost cycles);
// longest: the longest time from one recorded cycle to the next, in
// microseconds (a period, unless the machine held the graph up).
// Exit status: 0 recorded, 1 could not open, connect or write, 2 usage.

#include <jack/jack.h>

#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Take {
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> ports;
    std::vector<std::vector<float>> channels;
    std::size_t frames = 0;
    std::atomic<bool> armed{false}; // main sets once every port is connected
    std::atomic<bool> full{false};  // the process callback sets when the take is whole
    // The process callback's own; main reads them after `full`.
    std::size_t written = 0;
    std::uint64_t cycles = 0;
    std::uint64_t skipped = 0;
    std::int64_t longestNs = 0;
    std::int64_t lastNs = 0;
    bool started = false;
    jack_nframes_t nextFrame = 0;
    std::atomic<std::uint64_t> xruns{0}; // the server's notification thread counts
    // Cycles that came long after the one before: where in the take, and how long after.
    static constexpr std::int64_t kStallNs = 1'000'000'000;
    static constexpr std::size_t kMaxStalls = 256;
    std::size_t stallAt[kMaxStalls] = {};
    std::int64_t stallNs[kMaxStalls] = {};
    std::size_t stalls = 0;
};

std::int64_t nowNs() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Real-time: copies the cycle's input into the take; no lock, no allocation.
int process(jack_nframes_t nframes, void* arg) {
    Take& t = *static_cast<Take*>(arg);
    if (!t.armed.load(std::memory_order_acquire) || t.full.load(std::memory_order_relaxed))
        return 0;
    const jack_nframes_t frame = jack_last_frame_time(t.client);
    const std::int64_t now = nowNs();
    if (t.started) {
        if (frame != t.nextFrame)
            t.skipped += static_cast<jack_nframes_t>(frame - t.nextFrame);
        t.longestNs = std::max(t.longestNs, now - t.lastNs);
        if (now - t.lastNs > Take::kStallNs && t.stalls < Take::kMaxStalls) {
            t.stallAt[t.stalls] = t.written;
            t.stallNs[t.stalls++] = now - t.lastNs;
        }
    }
    t.started = true;
    t.lastNs = now;
    t.nextFrame = frame + nframes;
    ++t.cycles;
    const std::size_t n = std::min<std::size_t>(nframes, t.frames - t.written);
    for (std::size_t c = 0; c < t.ports.size(); ++c) {
        const auto* in = static_cast<const float*>(jack_port_get_buffer(t.ports[c], nframes));
        std::copy(in, in + n, t.channels[c].data() + t.written);
    }
    t.written += n;
    if (t.written == t.frames)
        t.full.store(true, std::memory_order_release);
    return 0;
}

int xrun(void* arg) {
    static_cast<Take*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void put32(std::FILE* f, std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

void put16(std::FILE* f, std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    std::fwrite(b, 1, 2, f);
}

// 32-bit float WAV, channels interleaved (x86-64: floats are written as they lie in memory).
bool writeWav(const char* path, const Take& t, double rate) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr)
        return false;
    const auto nch = static_cast<std::uint32_t>(t.channels.size());
    const auto bytes = static_cast<std::uint32_t>(t.frames * nch * 4);
    std::fwrite("RIFF", 1, 4, f);
    put32(f, 36 + bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put32(f, 16);
    put16(f, 3);
    put16(f, static_cast<std::uint16_t>(nch));
    put32(f, static_cast<std::uint32_t>(rate));
    put32(f, static_cast<std::uint32_t>(rate) * nch * 4);
    put16(f, static_cast<std::uint16_t>(nch * 4));
    put16(f, 32);
    std::fwrite("data", 1, 4, f);
    put32(f, bytes);
    std::vector<float> frame(nch);
    for (std::size_t i = 0; i < t.frames; ++i) {
        for (std::uint32_t c = 0; c < nch; ++c)
            frame[c] = t.channels[c][i];
        std::fwrite(frame.data(), 4, nch, f);
    }
    return std::fclose(f) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: jack_take <file.wav> <frames> <port>...\n");
        return 2;
    }
    Take t;
    t.frames = std::strtoull(argv[2], nullptr, 10);
    if (t.frames == 0)
        return 2;
    jack_status_t status{};
    t.client = jack_client_open("jack_take", JackNoStartServer, &status);
    if (t.client == nullptr) {
        std::fprintf(stderr, "jack_take: no server (status 0x%x)\n", static_cast<unsigned>(status));
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const std::string name = "in_" + std::to_string(i - 2);
        jack_port_t* port = jack_port_register(t.client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (port == nullptr) {
            std::fprintf(stderr, "jack_take: cannot register %s\n", name.c_str());
            return 1;
        }
        t.ports.push_back(port);
        // Touched now, so the callback never faults a page in.
        t.channels.emplace_back(t.frames, 0.0f);
    }
    mlockall(MCL_CURRENT | MCL_FUTURE); // a refusal only costs page faults
    jack_set_process_callback(t.client, process, &t);
    jack_set_xrun_callback(t.client, xrun, &t);
    if (jack_activate(t.client) != 0) {
        std::fprintf(stderr, "jack_take: cannot activate\n");
        return 1;
    }
    for (std::size_t c = 0; c < t.ports.size(); ++c) {
        if (jack_connect(t.client, argv[3 + c], jack_port_name(t.ports[c])) != 0) {
            std::fprintf(stderr, "jack_take: cannot connect %s\n", argv[3 + c]);
            return 1;
        }
    }
    const double rate = jack_get_sample_rate(t.client);
    t.armed.store(true, std::memory_order_release);
    std::printf("armed\n");
    std::fflush(stdout);
    while (!t.full.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    jack_deactivate(t.client);
    const std::uint64_t xruns = t.xruns.load(std::memory_order_relaxed);
    jack_client_close(t.client);
    if (!writeWav(argv[1], t, rate)) {
        std::fprintf(stderr, "jack_take: cannot write %s\n", argv[1]);
        return 1;
    }
    for (std::size_t i = 0; i < t.stalls; ++i)
        std::printf("stall %zu %lld\n", t.stallAt[i], static_cast<long long>(t.stallNs[i] / 1000));
    std::printf("frames %zu cycles %llu xruns %llu skipped %llu longest %lld\n", t.frames,
                static_cast<unsigned long long>(t.cycles), static_cast<unsigned long long>(xruns),
                static_cast<unsigned long long>(t.skipped), static_cast<long long>(t.longestNs / 1000));
    return 0;
}
