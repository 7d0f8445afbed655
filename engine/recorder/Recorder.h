#pragma once
// Records the device input of armed audio tracks into WAV take files. The audio
// thread only copies input samples into per-channel lock-free rings
// (captureBlock, RecorderCapture.cpp); one writer thread moves them from the
// rings into the take files and keeps coarse peaks for the live view. The main
// thread starts a recording and finalises it.

#include "engine/platform/FileReplacement.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace juce {
class AudioFormatWriter;
}

namespace quenlar::engine {

// One take to record.
struct TakeConfig {
    std::string trackId;
    int inputChannel = 0;  // first device input channel of the take
    std::string filePath;  // the take file
    int channels = 1;      // 2: stereo take; anything else: mono
};

// One finished take.
struct TakeResult {
    std::string trackId;
    std::string filePath;
    std::int64_t startSample = 0;
    std::int64_t lengthSamples = 0;
    std::int64_t droppedSamples = 0; // the largest drop count of the take's rings
};

// One take in progress, for the live view.
struct LiveTake {
    std::string trackId;
    std::int64_t startSample = 0;
    std::int64_t lengthSamples = 0;
    std::vector<float> peaks; // (min, max) pairs: complete buckets, then the open one
};

// Single-producer (audio thread) single-consumer (writer thread) sample ring.
// One slot always stays free, so at most kSlots - 1 samples are buffered.
struct TakeRing {
    static constexpr std::uint64_t kSlots = 384001;

    TakeRing() : data(new float[kSlots]()) {}

    std::unique_ptr<float[]> data;          // zeroed at creation
    std::atomic<std::uint64_t> writeIndex{0}; // written by the audio thread only
    std::atomic<std::uint64_t> readIndex{0};  // written by the writer thread only
    std::atomic<std::uint64_t> dropped{0};    // samples the audio thread found no room for
};

class Recorder {
public:
    // Frames per peak bucket.
    static constexpr int kBucketFrames = 256;
    // Frames the writer moves per take and pass.
    static constexpr int kWriterChunk = 16384;

    Recorder();
    // Finalises a running recording and drops its results.
    ~Recorder();

    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Main thread: opens every take file and starts the writer thread. False with
    // `error` set when a take cannot be prepared; the recorder then stays idle.
    bool start(const std::vector<TakeConfig>& configs, double sampleRate, std::int64_t punchIn,
               std::int64_t punchOut, std::string& error);

    // Audio thread, for every sub-block while the transport plays: copies the
    // part of the block inside the punch range into the take rings. Lock- and
    // allocation-free; returns at once while no recording runs.
    void captureBlock(const float* const* inputs, int numInputs, std::int64_t blockStart, int numFrames);

    // Main thread: the takes in progress; empty while idle.
    std::vector<LiveTake> liveTakes() const;

    // Main thread: ends the recording, drains the rings into the files, closes
    // them and frees the takes once no capture can be reading them. Empty while idle.
    std::vector<TakeResult> stopAndFinalize();

    // Any thread (acquire): a recording runs.
    bool isActive() const { return active.load(std::memory_order_acquire); }
    // The punch range of the current (or last) recording.
    std::int64_t punchInSample() const { return punchIn.load(std::memory_order_relaxed); }
    std::int64_t punchOutSample() const { return punchOut.load(std::memory_order_relaxed); }

private:
    struct Take {
        Take();
        ~Take();
        std::string trackId;
        int inputChannel = 0;
        std::string filePath;
        int channels = 1;
        std::unique_ptr<TakeRing> rings[2];
        // The take's temporary sibling, renamed over filePath when recording stops.
        std::unique_ptr<FileReplacement> file;
        std::unique_ptr<juce::AudioFormatWriter> writer;
        // Under peaksMutex once the writer thread runs.
        std::int64_t framesWritten = 0;
        std::vector<float> peaks;
        float bucketMin = 0.0f;
        float bucketMax = 0.0f;
        std::int64_t bucketCount = 0;
    };

    void writerLoop();
    // Main thread, no writer thread running: completes and keeps the takes of a refused start.
    void keepOpenedTakes();

    std::vector<std::unique_ptr<Take>> takes; // changed only while no writer thread runs
    mutable std::mutex peaksMutex;
    std::thread writerThread;
    // Written by the main thread, read by the audio and writer threads.
    std::atomic<bool> active{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<std::int64_t> punchIn{0};
    std::atomic<std::int64_t> punchOut{0};
    // Captures inside captureBlock past the entry count; the audio thread
    // increments and decrements it, stopAndFinalize waits for zero before
    // freeing the takes.
    std::atomic<int> capturesInFlight{0};
};

} // namespace quenlar::engine
