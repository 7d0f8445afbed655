// The request path: frame encode/decode and envelope handling in process, and
// the round trip of "engine.ping" through the real engine over pipes.

#include "bridge/Envelope.h"
#include "bridge/Frame.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace quenlar::bridge;

// posix_spawn is handed this process's own environment, so variables set for the bench (such as
// QUENLAR_ENGINE) also reach the engine.
extern char** environ;

namespace {

// Builds a version-1 "engine.ping" request envelope carrying the given id. The framing and parsing
// benches and the live round trip all use it.
std::string pingPayload(const std::string& id) {
    return R"({"v":1,"id":")" + id + R"(","kind":"req","method":"engine.ping","params":{"nonce":"n"}})";
}

// Payload sizes are 64 B, 4 KiB and 1 MiB of 'x'. Bytes processed counts only payload bytes, not
// the frame header.
void BM_EncodeFrame(benchmark::State& state) {
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeFrame(payload));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeFrame)->Arg(64)->Arg(4096)->Arg(1 << 20);

// Many small frames fed in 4096-byte reads, as the main loop does.
void BM_DecodeFrames(benchmark::State& state) {
    // Copies of one frame are repeated until the stream reaches 1 MiB or more, so frames straddle
    // the 4096-byte read boundaries and the decoder must carry partial frames across feeds.
    std::string stream;
    const std::string frame = encodeFrame(pingPayload("abc"));
    while (stream.size() < (1 << 20))
        stream += frame;
    for (auto _ : state) {
        // A fresh decoder each iteration keeps bytes left from the previous pass out of the count.
        FrameDecoder d;
        std::size_t frames = 0;
        for (std::size_t off = 0; off < stream.size(); off += 4096) {
            d.feed(reinterpret_cast<const std::uint8_t*>(stream.data()) + off, std::min<std::size_t>(4096, stream.size() - off));
            // Every complete frame is drained after each feed, since one read may complete several
            // frames or none.
            while (d.next())
                ++frames;
        }
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeFrames);

void BM_ParseRequestAndRespond(benchmark::State& state) {
    const std::string payload = pingPayload("r1");
    for (auto _ : state) {
        std::string code, message, id;
        // The response is built from the parsed id, so each iteration times both the parse and the
        // serialization.
        auto r = parseRequest(payload, code, message, id);
        benchmark::DoNotOptimize(makeOkResponse(r->id, json{{"nonce", "n"}, {"engineTimeMs", 1}}));
    }
}
BENCHMARK(BM_ParseRequestAndRespond);

class EngineProcess {
public:
    // The engine path comes from QUENLAR_ENGINE, else the built-in QUENLAR_ENGINE_PATH. Any
    // failure aborts, because no round trip can be timed without the engine.
    EngineProcess() {
        const char* path = std::getenv("QUENLAR_ENGINE");
        if (path == nullptr)
            path = QUENLAR_ENGINE_PATH;
        int in[2], out[2];
        // Close-on-exec, so the engine does not inherit the write end of its own stdin (it would never see end of input).
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child reads requests on stdin from in[0] and writes replies to stdout through
        // out[1]. Its stderr goes to /dev/null so engine output stays out of the bench report.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(path), nullptr};
        if (posix_spawn(&pid_, path, &fa, nullptr, argv, environ) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        toEngine_ = in[1];
        fromEngine_ = out[0];
        // The engine first sends an unrequested "engine.started" frame. Consuming it here keeps
        // the first roundTrip from returning that frame instead of its own reply.
        readFrame(); // engine.started
        roundTrip(R"({"v":1,"id":"h","kind":"req","method":"engine.hello","params":{"protocolVersions":[1]}})");
    }
    // Closing toEngine_ first gives the engine end of input so it exits. Only then can waitpid
    // reap it without blocking forever.
    ~EngineProcess() {
        close(toEngine_);
        close(fromEngine_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // Assumes exactly one reply frame per request, read synchronously. A short write aborts.
    std::string roundTrip(const std::string& payload) {
        const std::string frame = encodeFrame(payload);
        if (write(toEngine_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
            std::abort();
        return readFrame();
    }

private:
    // Frames already buffered by the decoder are returned before reading more. End of input or a
    // read error (n <= 0) aborts.
    std::string readFrame() {
        for (;;) {
            if (auto p = decoder_.next())
                return *p;
            std::uint8_t buf[4096];
            ssize_t n = read(fromEngine_, buf, sizeof buf);
            if (n <= 0)
                std::abort();
            decoder_.feed(buf, static_cast<std::size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int toEngine_ = -1, fromEngine_ = -1;
    FrameDecoder decoder_;
};

// The engine is spawned and greeted once, before the timed loop, so its startup is not measured.
void BM_PingRoundTrip(benchmark::State& state) {
    EngineProcess engine;
    const std::string payload = pingPayload("p");
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.roundTrip(payload));
}
// Real time is used because most of each round trip is spent waiting on the other process, not on
// this thread's CPU.
BENCHMARK(BM_PingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
