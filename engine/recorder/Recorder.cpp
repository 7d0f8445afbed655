// The recorder's main-thread and writer-thread side: opening and closing take
// files, the writer loop and the live peaks. The audio thread's capture lives in
// RecorderCapture.cpp.
#include "engine/recorder/Recorder.h"

#include "engine/recorder/RecorderMessages.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <chrono>

namespace quenlar::engine {

Recorder::Take::Take() = default;
Recorder::Take::~Take() = default;

Recorder::Recorder() = default;

// stopAndFinalize does nothing when no recording is active. The join only covers a writer thread
// that is still joinable.
Recorder::~Recorder() {
    (void)stopAndFinalize();
    if (writerThread.joinable())
        writerThread.join();
}

bool Recorder::start(const std::vector<TakeConfig>& configs, double sampleRate, std::int64_t punchInSample,
                     std::int64_t punchOutSample, std::string& error) {
    // A second start while recording is refused before the current takes are touched.
    if (active.load(std::memory_order_acquire)) {
        error = recorder_msg::kAlreadyActive;
        return false;
    }
    takes.clear();

    juce::WavAudioFormat wav;
    for (const TakeConfig& config : configs) {
        // Written to a temporary sibling (the target must be a regular file or
        // nothing, the path free of NUL bytes) that replaces the target at stop.
        auto replacement = std::make_unique<FileReplacement>();
        // An open refused by FileReplacement leaves the path empty. The stream is then never made,
        // and the take fails as though it could not be opened.
        const std::string temporary =
            replacement->open(config.filePath) == FileReplacement::Status::ok ? replacement->temporaryPath() : "";
        std::unique_ptr<juce::FileOutputStream> stream;
        if (!temporary.empty())
            stream = std::make_unique<juce::FileOutputStream>(juce::File(juce::String::fromUTF8(temporary.c_str())),
                                                              32768);
        if (stream == nullptr || !stream->openedOk()) {
            error = recorder_msg::kCannotOpenTakePrefix + config.filePath;
            // Takes opened earlier in this loop are committed as files; the take that failed is
            // not added to `takes`.
            keepOpenedTakes();
            return false;
        }
        // Any channel count other than 2 records mono, with one ring per channel.
        const int channels = config.channels == 2 ? 2 : 1;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(
            stream.get(), sampleRate, static_cast<unsigned int>(channels), 32, juce::StringPairArray(), 0));
        if (writer == nullptr) {
            stream.reset();
            error = recorder_msg::kCannotCreateTakeWriter;
            keepOpenedTakes();
            return false;
        }
        (void)stream.release(); // the writer owns it now

        auto take = std::make_unique<Take>();
        take->trackId = config.trackId;
        take->inputChannel = config.inputChannel;
        take->filePath = config.filePath;
        take->file = std::move(replacement);
        take->channels = channels;
        for (int i = 0; i < channels; ++i)
            take->rings[i] = std::make_unique<TakeRing>();
        take->writer = std::move(writer);
        takes.push_back(std::move(take));
    }

    // These are stored before `active`, so a thread that acquire-loads `active` as true also sees
    // the punch points and a cleared stop flag.
    punchIn.store(punchInSample, std::memory_order_relaxed);
    punchOut.store(punchOutSample, std::memory_order_relaxed);
    stopRequested.store(false, std::memory_order_release);
    active.store(true, std::memory_order_seq_cst);
    writerThread = std::thread([this] { writerLoop(); });
    return true;
}

void Recorder::keepOpenedTakes() {
    // The takes opened before a refusal stay as empty WAV files under their names.
    for (const std::unique_ptr<Take>& take : takes) {
        take->writer.reset();
        (void)take->file->commit();
    }
    takes.clear();
}

void Recorder::writerLoop() {
    std::vector<float> scratch0(kWriterChunk), scratch1(kWriterChunk);
    float* scratch[2] = {scratch0.data(), scratch1.data()};
    constexpr std::uint64_t n = TakeRing::kSlots;

    for (;;) {
        // The stop flag is read before the rings are drained. The loop returns only after a pass
        // that wrote nothing, so everything pushed before the stop is written.
        const bool stopping = stopRequested.load(std::memory_order_acquire);
        bool wrote = false;
        for (const std::unique_ptr<Take>& take : takes) {
            std::uint64_t avail = kWriterChunk;
            for (int i = 0; i < take->channels; ++i) {
                const TakeRing& ring = *take->rings[i];
                const std::uint64_t w = ring.writeIndex.load(std::memory_order_acquire);
                const std::uint64_t r = ring.readIndex.load(std::memory_order_relaxed);
                // The frame count is the smallest filled count across channels, capped at
                // kWriterChunk, so every channel advances by the same number of frames and stays
                // aligned.
                avail = std::min(avail, (w + n - r) % n);
            }
            if (avail == 0)
                continue;
            const int frames = static_cast<int>(avail);
            for (int i = 0; i < take->channels; ++i) {
                TakeRing& ring = *take->rings[i];
                const std::uint64_t r = ring.readIndex.load(std::memory_order_relaxed);
                // A block that crosses the ring's end is copied in two parts. Example: with n = 8,
                // r = 6 and avail = 4, slots 6 and 7 are copied, then 0 and 1, and readIndex
                // becomes 2.
                const std::uint64_t first = std::min(avail, n - r);
                std::copy_n(ring.data.get() + r, first, scratch[i]);
                if (avail > first)
                    std::copy_n(ring.data.get(), avail - first, scratch[i] + first);
                // The release store hands the drained slots back to the audio thread's writer.
                ring.readIndex.store((r + avail) % n, std::memory_order_release);
            }
            (void)take->writer->writeFromFloatArrays(scratch, take->channels, frames);
            {
                std::lock_guard<std::mutex> lock(peaksMutex);
                // Each bucket spans kBucketFrames frames across all channels and yields a min, max
                // pair. Both reset to 0, so every bucket's range includes zero.
                for (int f = 0; f < frames; ++f) {
                    for (int i = 0; i < take->channels; ++i) {
                        const float v = scratch[i][f];
                        take->bucketMin = std::min(take->bucketMin, v);
                        take->bucketMax = std::max(take->bucketMax, v);
                    }
                    if (++take->bucketCount == kBucketFrames) {
                        take->peaks.push_back(take->bucketMin);
                        take->peaks.push_back(take->bucketMax);
                        take->bucketMin = 0.0f;
                        take->bucketMax = 0.0f;
                        take->bucketCount = 0;
                    }
                }
                // This is updated under peaksMutex along with the peaks, so liveTakes sees a
                // length and peaks that belong together.
                take->framesWritten += frames;
            }
            // Brings the header up to date: the file is a complete WAV at every point.
            take->writer->flush();
            wrote = true;
        }
        if (wrote)
            continue;
        if (stopping)
            return;
        // The thread only sleeps after a pass with nothing to write.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<LiveTake> Recorder::liveTakes() const {
    std::vector<LiveTake> live;
    if (!active.load(std::memory_order_acquire))
        return live;
    const std::int64_t start = punchIn.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(peaksMutex);
    live.reserve(takes.size());
    for (const std::unique_ptr<Take>& take : takes) {
        LiveTake& out = live.emplace_back();
        out.trackId = take->trackId;
        out.startSample = start;
        out.lengthSamples = take->framesWritten;
        out.peaks = take->peaks;
        // A partly filled bucket is reported as a final pair without being reset, so the writer
        // keeps filling it.
        if (take->bucketCount > 0) {
            out.peaks.push_back(take->bucketMin);
            out.peaks.push_back(take->bucketMax);
        }
    }
    return live;
}

std::vector<TakeResult> Recorder::stopAndFinalize() {
    std::vector<TakeResult> results;
    if (!active.load(std::memory_order_acquire))
        return results;

    // `active` is cleared before the in-flight count is read, so no new capture can start copying
    // once the wait below ends.
    active.store(false, std::memory_order_seq_cst);
    // A capture that saw `active` before it was cleared may still be copying
    // into the rings. Wait for it to leave, so its samples are drained into the
    // files and the rings outlive it.
    while (capturesInFlight.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();

    // The writer is told to stop only after every capture has left, so its last passes drain all
    // samples.
    stopRequested.store(true, std::memory_order_release);
    if (writerThread.joinable())
        writerThread.join();

    const std::int64_t start = punchIn.load(std::memory_order_relaxed);
    results.reserve(takes.size());
    for (const std::unique_ptr<Take>& take : takes) {
        take->writer.reset(); // finalises the header and closes the stream
        (void)take->file->commit(); // a take that cannot be put in place reads as missing
        TakeResult& result = results.emplace_back();
        result.trackId = take->trackId;
        result.filePath = take->filePath;
        result.startSample = start;
        result.lengthSamples = take->framesWritten;
        std::uint64_t dropped = 0;
        for (int i = 0; i < take->channels; ++i)
            dropped = std::max(dropped, take->rings[i]->dropped.load(std::memory_order_relaxed));
        result.droppedSamples = static_cast<std::int64_t>(dropped);
    }
    takes.clear();
    return results;
}

} // namespace quenlar::engine
