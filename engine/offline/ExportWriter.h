#pragma once
// Rendering a range of a graph to a WAV or AIFF file: resampling, dither,
// verification, and an atomic replace of the target.

#include "engine/platform/FileReplacement.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

struct GraphSnapshot;
class MixWorkerPool;
class RenderProgress;

// The seed of the dither's noise: every export draws the same sequence.
inline constexpr std::uint32_t kExportDitherSeed = 0x716E6C;

// What to write: a range of session-rate samples, and the file's kind.
struct ExportRequest {
    std::int64_t startSample = 0;
    std::int64_t lengthSamples = 0;
    std::string outPath;
    std::string format; // "wav", anything else for AIFF
    int bitDepth = 24;
    double sampleRate = 44100.0; // the file's rate
    bool dither = true;
    // The temporary file's name, when the caller chooses it, and the journal
    // that records it, when set, before it is named.
    std::string temporaryName;
    FileSetJournal* journal = nullptr;
};

// An export rendered whole into its temporary file, not yet verified nor moved
// onto its target.
struct RenderedExport {
    ExportRequest request;
    FileReplacement file;
    std::int64_t frames = 0;
    float peak = 0.0f;
    std::int64_t clipped = 0;
    std::chrono::steady_clock::time_point started;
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

    // write() in its two steps. render() writes the whole temporary file and
    // reports its progress, the "verifying" report last; null with the code and
    // message set when it fails (nothing is left behind). Main thread.
    std::unique_ptr<RenderedExport> render(std::shared_ptr<const GraphSnapshot> graph, double sessionRate,
                                           const ExportRequest& request, std::string& code, std::string& message);
    // Verifies the rendered file, syncs it and renames it onto its target: the
    // reply of write(), or null with the code and message set (the target then
    // stays as it was). verify() and commit() are its two steps; after a
    // false verify() the temporary file is gone.
    nlohmann::json complete(RenderedExport& rendered, std::string& code, std::string& message) const;
    bool verify(RenderedExport& rendered, std::string& code, std::string& message) const;
    // Touches nothing of the writer, so it may run on another thread while the
    // writer renders the next export.
    static nlohmann::json commit(RenderedExport& rendered, std::string& code, std::string& message);
    // The first step of commit() for a set of files that must all be replaced
    // or none (FileSetCommit): syncs and names the file; false with the code
    // and message set, the temporary file then gone.
    static bool prepare(RenderedExport& rendered, std::string& code, std::string& message);
    // The reply of a file that is in place under its target's name.
    static nlohmann::json committedReply(const RenderedExport& rendered);

    // Tests: called with the temporary file's path after it is complete and before it is verified.
    std::function<void(const std::string& tempPath)> beforeVerify;

private:
    // The reply of a commit that ended with `status`.
    static nlohmann::json committed(RenderedExport& rendered, FileReplacement::Status status, std::string& code,
                                    std::string& message);

    RenderProgress& progress_;
    MixWorkerPool* pool_;
    // Reused by every export of this writer: mixed blocks, dither draws, file bytes.
    std::vector<float> left_, right_, draws_;
    std::vector<unsigned char> bytes_;
};

// Whether the file at path reads back as the export wrote it: its sample chunk
// lies whole inside the file (readers trust the header's length), a reader of the
// format opens it, and it has 2 channels, `frames` frames and a rate within 1.0 of sampleRate.
bool verifyExportFile(const std::string& path, const std::string& format, std::int64_t frames, double sampleRate);

} // namespace quenlar::engine
