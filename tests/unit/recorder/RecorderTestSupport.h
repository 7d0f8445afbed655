#pragma once
// Helpers of the recorder tests: a scratch folder, reading a take file back and
// waiting for the writer thread.
#include "engine/recorder/Recorder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace recorder_test {

// A fresh folder under the system temp folder, removed with its files at the end.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("quenlar-recorder-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
    std::filesystem::path path;
};

// A take file as read back through the WAV reader.
struct TakeFile {
    bool opened = false;
    bool floatingPoint = false;
    unsigned bitsPerSample = 0;
    int channels = 0;
    double sampleRate = 0.0;
    std::vector<std::vector<float>> samples; // per channel
};

inline TakeFile readTake(const std::string& path) {
    TakeFile take;
    juce::WavAudioFormat wav;
    auto stream = std::make_unique<juce::FileInputStream>(juce::File(path));
    if (!stream->openedOk())
        return take;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
    if (reader == nullptr)
        return take;
    take.opened = true;
    take.floatingPoint = reader->usesFloatingPointData;
    take.bitsPerSample = reader->bitsPerSample;
    take.channels = static_cast<int>(reader->numChannels);
    take.sampleRate = reader->sampleRate;
    const int length = static_cast<int>(reader->lengthInSamples);
    juce::AudioBuffer<float> buffer(take.channels, std::max(length, 1));
    buffer.clear();
    if (length > 0)
        reader->read(&buffer, 0, length, 0, true, true);
    for (int c = 0; c < take.channels; ++c)
        take.samples.emplace_back(buffer.getReadPointer(c), buffer.getReadPointer(c) + length);
    return take;
}

// Polls the live takes until take `index` holds `frames` frames; a generous
// deadline keeps a broken writer from hanging the test.
inline quenlar::engine::LiveTake waitForFrames(const quenlar::engine::Recorder& recorder, std::size_t index,
                                               std::int64_t frames) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    quenlar::engine::LiveTake last;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<quenlar::engine::LiveTake> live = recorder.liveTakes();
        if (index < live.size()) {
            last = live[index];
            if (last.lengthSamples >= frames)
                return last;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return last;
}

} // namespace recorder_test
