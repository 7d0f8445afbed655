#pragma once
// Rendering a range of a graph to a WAV or AIFF file: resampling, dither,
// verification, and an atomic replace of the target.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quenlar::engine {

struct GraphSnapshot;
class MixWorkerPool;
class RenderProgress;

// What to write: a range of session-rate samples, and the file's kind.
struct ExportRequest {
    std::int64_t startSample = 0;
    std::int64_t lengthSamples = 0;
    std::string outPath;
    std::string format; // "wav", anything else for AIFF
    int bitDepth = 24;
    double sampleRate = 44100.0; // the file's rate
    bool dither = true;
};

// The back end of every file export. Renders into a temporary sibling of the
// target (a FileReplacement: the target must be a regular file or absent),
// verifies it by reading it back, and only then moves it onto the target with
// one rename(2): until that rename the target is untouched, and a failed export
// leaves no temporary file behind. Main thread, without the core mutex; the
// graph must be a fresh one.
class ExportWriter {
public:
    ExportWriter(RenderProgress& progress, MixWorkerPool* pool) : progress_(progress), pool_(pool) {}

    // The reply object (outPath, format, bitDepth, sampleRate, samplesWritten,
    // durationSeconds, peak, clippedSamples, dither, verified, renderMs), or null
    // with "QNL-FILE-0003" and the message set.
    nlohmann::json write(std::shared_ptr<const GraphSnapshot> graph, double sessionRate, const ExportRequest& request,
                         std::string& code, std::string& message);

    // Tests: called with the temporary file's path after it is complete and before it is verified.
    std::function<void(const std::string& tempPath)> beforeVerify;

private:
    RenderProgress& progress_;
    MixWorkerPool* pool_;
};

// Whether the file at path reads back as the export wrote it: its sample chunk
// lies whole inside the file (readers trust the header's length), a reader of the
// format opens it, and it has 2 channels, `frames` frames and a rate within 1.0 of sampleRate.
bool verifyExportFile(const std::string& path, const std::string& format, std::int64_t frames, double sampleRate);

} // namespace quenlar::engine
