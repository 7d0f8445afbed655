/*
 * Writes a stereo 32-bit float WAV into a temporary FileReplacement in the order open(), render(),
 * finish() or discard(). open() creates the file, a CheckedFileStream on a duplicate of its
 * descriptor, and the JUCE writer that owns that stream. render() pulls blocks from the mixer and
 * writes them. finish() drops the writer and commits. The shared failed_ flag goes to the stream
 * and is read after each write and after the final flush.
 */
#include "engine/offline/FloatWavWriter.h"

#include "engine/offline/CheckedFileStream.h"
#include "engine/offline/OfflineMixer.h"
#include "engine/offline/RenderProgress.h"
#include "engine/platform/FileReplacement.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quenlar::engine {

FloatWavWriter::~FloatWavWriter() = default;

FloatWavWriter::Opened FloatWavWriter::open(const std::string& path, double sampleRate) {
    // A fresh flag on each open, so a failure of an earlier file does not carry over.
    failed_ = std::make_shared<bool>(false);
    file_ = std::make_unique<FileReplacement>();
    if (file_->open(path) != FileReplacement::Status::ok)
        return Opened::cannotOpen;
    auto stream = std::make_unique<CheckedFileStream>(file_->duplicateFd(), failed_);
    if (!stream->opened())
        return Opened::cannotOpen;
    juce::WavAudioFormat wav;
    writer_.reset(wav.createWriterFor(stream.get(), sampleRate, 2, 32, juce::StringPairArray(), 0));
    if (writer_ == nullptr)
        return Opened::cannotCreateWriter;
    // Released only once the writer exists: when createWriterFor returns null, the unique_ptr
    // still deletes the stream.
    stream.release(); // the writer owns it now
    return Opened::ok;
}

bool FloatWavWriter::render(OfflineMixer& mixer, std::int64_t startSample, std::int64_t lengthSamples,
                            RenderProgress* progress) {
    // Sized to the mixer's largest block; channels points into these buffers for every write.
    std::vector<float> left(static_cast<std::size_t>(mixer.maxBlock())), right(left.size());
    const float* channels[2] = {left.data(), right.data()};
    if (progress != nullptr)
        progress->report("rendering", 0, lengthSamples, false);
    mixer.startRange(startSample, lengthSamples);
    for (std::int64_t done = 0; done < lengthSamples;) {
        const int n = mixer.next(left.data(), right.data());
        if (mixer.failedPlugin() != nullptr)
            return false; // blocks passed a failed plugin unprocessed: the caller discards the file
        // peak_ is never reset here, so it accumulates over every render() of this writer.
        for (int i = 0; i < n; ++i)
            peak_ = std::max({peak_, std::abs(left[static_cast<std::size_t>(i)]),
                              std::abs(right[static_cast<std::size_t>(i)])});
        // A failed write can show only in the shared flag, so both the writer's result and the
        // flag are checked.
        if (!writer_->writeFromFloatArrays(channels, 2, n) || *failed_)
            return false;
        done += n;
        if (progress != nullptr)
            progress->report("rendering", done, lengthSamples, true);
    }
    return true;
}

bool FloatWavWriter::finish() {
    const bool flushed = writer_->flush();
    // The flag is read after the reset because destroying the writer writes the final header, and
    // that write can fail too.
    writer_.reset(); // completes the header and closes the stream's descriptor
    if (!flushed || *failed_) {
        discard();
        return false;
    }
    return file_->commit() == FileReplacement::Status::ok;
}

void FloatWavWriter::discard() {
    // The writer goes first, so its stream is closed before the temporary file is removed.
    writer_.reset();
    if (file_)
        file_->discard();
}

} // namespace quenlar::engine
