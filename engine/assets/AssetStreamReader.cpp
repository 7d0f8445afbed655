#include "engine/assets/AssetStreamReader.h"

#include "engine/assets/AudioFileDecoder.h"
#include "engine/assets/ChannelResampler.h"
#include "engine/assets/LayoutFileWriter.h"

#include <algorithm>
#include <barrier>
#include <climits>
#include <cstdint>
#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace quenlar::engine {

namespace {

constexpr int kChunkFrames = 65536;
// Decoded float bytes per file byte beyond which a declared length is not
// believed for reserving memory (128 kb/s MP3 expands about 22 times).
constexpr std::int64_t kMaxExpansion = 256;

// Threads that run job(channel) for every channel once per round, the channels
// dealt out in turn; the caller starts a round, works meanwhile, then waits for
// it. The barriers order the caller's writes before the round and the workers'
// writes before the caller continues.
class ChannelWorkers {
public:
    ChannelWorkers(int channels, std::function<void(int)> work)
        : job(std::move(work)), channelCount(channels),
          count(std::max(1, std::min({channels, static_cast<int>(std::thread::hardware_concurrency()), 8}))),
          start(count + 1), done(count + 1) {
        try {
            for (int w = 0; w < count; ++w)
                threads.push_back(AssetStreamReader::threadStarter([this, w] {
                    for (;;) {
                        start.arrive_and_wait();
                        if (stopping)
                            return;
                        for (int c = w; c < channelCount; c += count)
                            job(c);
                        done.arrive_and_wait();
                    }
                }));
        } catch (const std::system_error&) {
            // No thread to be had: release those that started (standing in for the
            // missing ones at the barrier) and run every round on the caller.
            stopping = true;
            for (int missing = count - static_cast<int>(threads.size()); missing > 0; --missing)
                (void)start.arrive();
            start.arrive_and_wait();
            for (auto& thread : threads)
                thread.join();
            threads.clear();
        }
    }

    ~ChannelWorkers() {
        if (threads.empty())
            return;
        stopping = true;
        start.arrive_and_wait();
        for (auto& thread : threads)
            thread.join();
    }

    void beginRound() {
        if (threads.empty()) {
            for (int c = 0; c < channelCount; ++c)
                job(c);
            return;
        }
        start.arrive_and_wait();
    }

    void endRound() {
        if (!threads.empty())
            done.arrive_and_wait();
    }

private:
    std::function<void(int)> job;
    int channelCount;
    int count;
    std::barrier<> start;
    std::barrier<> done;
    bool stopping = false;   // written by the caller before the last start barrier
    std::vector<std::thread> threads;
};

// Asks for large pages over the whole pages inside [data, data + bytes).
void adviseLargePages(void* data, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    if (end > start)
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Anonymous memory for `frames` frames of `channels` channels, not written: each
// page is first touched by its samples. Large pages where the system gives them,
// as first touches are most of the cost of making a long asset.
std::unique_ptr<float, AudioAsset::BlockRelease> allocateBlock(int channels, std::int64_t frames) {
    const std::size_t bytes =
        std::max<std::size_t>(1, static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames) * sizeof(float));
    void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        throw std::bad_alloc();
    adviseLargePages(base, bytes);
    return std::unique_ptr<float, AudioAsset::BlockRelease>(static_cast<float*>(base), AudioAsset::BlockRelease{bytes});
}

// A channel worker's write to the file failed.
struct WriteFailed {};

// Where each channel's output goes: an exact planar block, vectors that grow,
// or a file's layout that grows (LayoutFileWriter).
struct Sink {
    std::unique_ptr<float, AudioAsset::BlockRelease> block;   // channel c at c * capacity
    std::int64_t capacity = -1;       // frames per channel of the block; -1: vectors or the file
    std::vector<std::vector<float>> vectors;
    std::vector<std::vector<float>> scratch;   // per channel output of one chunk, for vectors and the file
    LayoutFileWriter* file = nullptr;
    std::vector<std::int64_t> written;

    float* at(int c) { return block.get() + static_cast<std::size_t>(c) * static_cast<std::size_t>(capacity) + written[c]; }
};

// One read of a decoder into an asset: where the output goes, the resamplers,
// and the two input chunks the workers and the decoder take turns on.
class StreamRead {
public:
    StreamRead(AudioFileDecoder& source, double targetRate)
        : decoder(source), channels(source.numChannels()), fileRate(source.sampleRate()), targetRate(targetRate),
          resampling(fileRate > 0.0 && std::abs(fileRate - targetRate) > 1e-6) {}

    bool run(AudioAsset& asset) {
        sink.written.assign(static_cast<std::size_t>(channels), 0);
        if (!prepareSink())
            return false;
        std::int64_t frames = 0;
        if (!decodeAll(frames))
            return false;
        handOver(asset, frames);
        return true;
    }

    // The read into `file`, planned for `plannedFrames` frames of the source.
    bool run(LayoutFileWriter& file, std::int64_t plannedFrames, AssetStreamReader::Written& out) {
        sink.written.assign(static_cast<std::size_t>(channels), 0);
        sink.scratch.resize(static_cast<std::size_t>(channels));
        sink.file = &file;
        std::int64_t frames = 0;
        if (!file.plan(outputLength(plannedLength(plannedFrames))) || !decodeAll(frames))
            return false;
        out.channels = channels;
        out.frames = frames;
        out.sampleRate = resampling ? targetRate : fileRate;
        out.sourceRate = fileRate;
        return file.finish(frames, out.sampleRate);
    }

private:
    // Decodes (and resamples) every frame into the sink; `frames` gets the
    // output's length. False when there is no audio or too much.
    bool decodeAll(std::int64_t& frames) {
        for (int c = 0; c < channels && resampling; ++c)
            resamplers.push_back(std::make_unique<ChannelResampler>(fileRate, targetRate));
        if (!resampling && sink.capacity >= 0) { // decode straight into the block
            decodeDirect();
        } else if (!resampling && sink.file != nullptr) {
            if (!decodeToFile())
                return false;
        } else {
            prepareChunks();
            if (!decodeThroughWorkers())
                return false;
        }
        if (inputFrames == 0)
            return false;   // no audio frames: nothing a clip could play
        frames = std::min(outputLength(inputFrames), sink.capacity >= 0 ? sink.capacity : INT64_MAX);
        if (sink.file != nullptr && !sink.file->reserve(frames, sink.written[0]))
            return false;
        return finishResamplers(frames);
    }

    // The frames to plan the file for: the decoder's trusted length, else the
    // planned one when the file is large enough to hold it (as for the
    // vectors' reservation), else a start that grows.
    std::int64_t plannedLength(std::int64_t planned) const {
        if (const auto trusted = decoder.trustedLengthFrames(); trusted >= 0 && trusted <= INT_MAX)
            return trusted;
        if (planned > 0 && planned <= INT_MAX &&
            planned * channels * static_cast<std::int64_t>(sizeof(float)) <= kMaxExpansion * decoder.fileBytes())
            return planned;
        return std::int64_t{kChunkFrames} * 16;
    }

    std::int64_t outputLength(std::int64_t frames) const {
        return resampling ? AssetStreamReader::resampledLength(frames, fileRate, targetRate) : frames;
    }

    // An exact block when the decoder vouches for its length (false when that
    // length is too long), growing channels otherwise.
    bool prepareSink() {
        if (const auto trusted = decoder.trustedLengthFrames(); trusted >= 0) {
            if (trusted > INT_MAX || outputLength(trusted) > INT_MAX)
                return false;
            sink.capacity = outputLength(trusted);
            sink.block = allocateBlock(channels, sink.capacity);
            return true;
        }
        sink.vectors.resize(static_cast<std::size_t>(channels));
        sink.scratch.resize(static_cast<std::size_t>(channels));
        // Room for the length the headers declare, so the channels need not grow
        // (each move would touch every page again), but only when the file is large
        // enough to hold it: a lying header gets no more than a plausible share.
        const std::int64_t declared = decoder.declaredFrames();
        if (declared > 0 && declared <= INT_MAX &&
            declared * channels * static_cast<std::int64_t>(sizeof(float)) <= kMaxExpansion * decoder.fileBytes())
            for (auto& channel : sink.vectors) {
                channel.reserve(static_cast<std::size_t>(outputLength(declared) + kChunkFrames));
                adviseLargePages(channel.data(), channel.capacity() * sizeof(float));
            }
        return true;
    }

    void prepareChunks() {
        for (int b = 0; b < 2; ++b) {
            inputs[b].resize(static_cast<std::size_t>(channels) * kChunkFrames);
            for (int c = 0; c < channels; ++c)
                pointers[b].push_back(inputs[b].data() + static_cast<std::size_t>(c) * kChunkFrames);
        }
    }

    // Channel c's share of a round: the chunk in roundBuffer, roundFrames long.
    void convertChannel(int c) {
        const auto c_ = static_cast<std::size_t>(c);
        const float* in = pointers[roundBuffer][c_];
        auto& written = sink.written[c_];
        if (sink.capacity >= 0) {
            written += resamplers[c_]->push(in, roundFrames, sink.at(c), sink.capacity - written);
            return;
        }
        if (sink.file != nullptr) {   // resampled into the channel's scratch, then to its place in the file
            auto& scratch = sink.scratch[c_];
            scratch.resize(static_cast<std::size_t>(resamplers[c_]->maxOutputs(roundFrames)));
            const int n = resamplers[c_]->push(in, roundFrames, scratch.data(), INT_MAX);
            if (!sink.file->write(c, written, scratch.data(), n))
                throw WriteFailed();
            written += n;
            return;
        }
        auto& out = sink.vectors[c_];
        if (!resampling) {
            out.insert(out.end(), in, in + roundFrames);
        } else {
            auto& scratch = sink.scratch[c_];
            scratch.resize(static_cast<std::size_t>(resamplers[c_]->maxOutputs(roundFrames)));
            const int n = resamplers[c_]->push(in, roundFrames, scratch.data(), INT_MAX);
            out.insert(out.end(), scratch.data(), scratch.data() + n);
        }
        written = static_cast<std::int64_t>(out.size());
    }

    void decodeDirect() {
        std::vector<float*> targets(static_cast<std::size_t>(channels));
        for (;;) {
            for (int c = 0; c < channels; ++c)
                targets[static_cast<std::size_t>(c)] = sink.at(c);
            const int want = static_cast<int>(std::min<std::int64_t>(kChunkFrames, sink.capacity - inputFrames));
            const int got = want > 0 ? decoder.read(targets.data(), want) : 0;
            if (got <= 0)
                return;
            inputFrames += got;
            for (auto& w : sink.written)
                w += got;
        }
    }

    // Decodes a chunk at a time into one reused buffer and writes each
    // channel's piece to its place in the file. False when the file cannot take
    // the audio, or a channel would hold more frames than an int counts.
    bool decodeToFile() {
        prepareChunks();
        for (;;) {
            const int got = decoder.read(pointers[0].data(), kChunkFrames);
            if (got <= 0)
                return true;
            if (inputFrames + got > INT_MAX || !sink.file->reserve(inputFrames + got, inputFrames))
                return false;
            for (int c = 0; c < channels; ++c)
                if (!sink.file->write(c, inputFrames, pointers[0][static_cast<std::size_t>(c)], got))
                    return false;
            inputFrames += got;
            for (auto& w : sink.written)
                w += got;
        }
    }

    // The decoder fills one chunk while the workers convert the other. False
    // when a channel would grow past what an int counts.
    bool decodeThroughWorkers() {
        std::vector<char> outOfMemory(static_cast<std::size_t>(channels), 0);   // set by channel c's worker
        std::vector<char> writeFailed(static_cast<std::size_t>(channels), 0);   // likewise
        ChannelWorkers workers(channels, [&](int c) {
            try {
                convertChannel(c);
            } catch (const std::bad_alloc&) {
                outOfMemory[static_cast<std::size_t>(c)] = 1;
            } catch (const WriteFailed&) {
                writeFailed[static_cast<std::size_t>(c)] = 1;
            }
        });
        int got = decoder.read(pointers[0].data(), kChunkFrames);
        while (got > 0) {
            roundFrames = got;
            // The file grows before the round, while no worker writes to it.
            if (sink.file != nullptr &&
                !sink.file->reserve(sink.written[0] + resamplers[0]->maxOutputs(got), sink.written[0]))
                return false;
            workers.beginRound();
            const int next = decoder.read(pointers[1 - roundBuffer].data(), kChunkFrames);
            workers.endRound();
            if (std::find(outOfMemory.begin(), outOfMemory.end(), 1) != outOfMemory.end())
                throw std::bad_alloc();
            if (std::find(writeFailed.begin(), writeFailed.end(), 1) != writeFailed.end())
                return false;
            inputFrames += got;
            if (inputFrames > INT_MAX || (sink.capacity < 0 && outputLength(inputFrames) > INT_MAX))
                return false;
            roundBuffer = 1 - roundBuffer;
            got = next;
        }
        return true;
    }

    // The last outputs, from the input each resampler still holds and then silence.
    // False when the file cannot take them.
    bool finishResamplers(std::int64_t frames) {
        for (int c = 0; c < channels && resampling; ++c) {
            const auto c_ = static_cast<std::size_t>(c);
            const auto rest = static_cast<int>(frames - sink.written[c_]);
            if (sink.capacity >= 0) {
                resamplers[c_]->finish(sink.at(c), rest);
            } else if (sink.file != nullptr) {
                auto& scratch = sink.scratch[c_];
                scratch.resize(static_cast<std::size_t>(rest));
                resamplers[c_]->finish(scratch.data(), rest);
                if (!sink.file->write(c, sink.written[c_], scratch.data(), rest))
                    return false;
                sink.written[c_] += rest;
            } else {
                const auto before = sink.vectors[c_].size();
                sink.vectors[c_].resize(before + static_cast<std::size_t>(rest));
                resamplers[c_]->finish(sink.vectors[c_].data() + before, rest);
            }
        }
        return true;
    }

    void handOver(AudioAsset& asset, std::int64_t frames) {
        asset.sampleRate = resampling ? targetRate : fileRate;
        if (sink.capacity < 0) {
            asset.channels = std::move(sink.vectors);
            return;
        }
        for (int c = 0; c < channels; ++c)
            asset.mappedChannels.push_back(sink.block.get() +
                                           static_cast<std::size_t>(c) * static_cast<std::size_t>(sink.capacity));
        asset.mappedFrames = frames;
        asset.samples = std::move(sink.block);
    }

    AudioFileDecoder& decoder;
    const int channels;
    const double fileRate;
    const double targetRate;
    const bool resampling;
    Sink sink;
    std::vector<std::unique_ptr<ChannelResampler>> resamplers;
    std::vector<float> inputs[2];
    std::vector<float*> pointers[2];
    int roundBuffer = 0;
    int roundFrames = 0;
    std::int64_t inputFrames = 0;
};

} // namespace

AssetStreamReader::ThreadStarter AssetStreamReader::threadStarter = [](std::function<void()> work) {
    return std::thread(std::move(work));
};

std::int64_t AssetStreamReader::resampledLength(std::int64_t frames, double fromRate, double toRate) {
    return std::llround(toRate * static_cast<double>(frames) / fromRate);
}

bool AssetStreamReader::read(AudioFileDecoder& decoder, double targetRate, AudioAsset& asset) {
    return StreamRead(decoder, targetRate).run(asset);
}

bool AssetStreamReader::readToFile(AudioFileDecoder& decoder, double targetRate, std::int64_t plannedFrames,
                                   int fd, Written& written) {
    if (decoder.numChannels() < 1)
        return false;
    LayoutFileWriter file(fd, decoder.numChannels());
    const bool done = StreamRead(decoder, targetRate).run(file, plannedFrames, written);
    written.outputLimited = file.passedSizeLimit();
    return done;
}

} // namespace quenlar::engine
