#include "engine/offline/ExportWriter.h"

#include "bridge/ErrorCodes.h"
#include "engine/dsp/KernelPath.h"
#include "engine/offline/CheckedFileStream.h"
#include "engine/offline/DitherNoise.h"
#include "engine/offline/OfflineMessages.h"
#include "engine/offline/OfflineMixer.h"
#include "engine/offline/RenderProgress.h"
#include "engine/offline/WavBytes.h"
#include "engine/platform/FileReplacement.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace quenlar::engine {

namespace {

constexpr int kBlock = 4096;

std::unique_ptr<juce::AudioFormat> formatFor(const std::string& format) {
    if (format == "wav")
        return std::make_unique<juce::WavAudioFormat>();
    return std::make_unique<juce::AiffAudioFormat>();
}

juce::File fileAt(const std::string& path) {
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path.c_str()));
}

// Session-rate audio resampled to the file's rate: per channel a FIFO of mixed
// samples and a Lagrange interpolator (five-sample history), kept across blocks.
// Output frame n is the mix at session position startSample + n x ratio.
class ExportResampler {
public:
    ExportResampler(OfflineMixer& mixer, std::int64_t startSample, std::int64_t lengthSamples, double ratio)
        : mixer_(mixer), start_(startSample), length_(lengthSamples), ratio_(ratio) {
        for (auto& block : source_)
            block.resize(kBlock);
        mixer_.startRange(start_, length_);
    }

    // Produces n (<= kBlock) output samples per channel.
    void produce(int n, float* left, float* right) {
        const std::size_t needed = static_cast<std::size_t>(std::ceil(ratio_ * n)) + 16;
        while (fifo_[0].size() < needed) {
            std::int64_t m = length_ - sourceDone_;
            if (m < 1) {
                // The range is exhausted: silence follows, so the tail decays to zero.
                for (auto& fifo : fifo_)
                    fifo.insert(fifo.end(), kBlock, 0.0f);
                continue;
            }
            m = mixer_.next(source_[0].data(), source_[1].data());
            sourceDone_ += m;
            for (int c = 0; c < 2; ++c)
                fifo_[c].insert(fifo_[c].end(), source_[c].begin(), source_[c].begin() + m);
        }
        if (!advanced_) {
            // An interpolator answers two input frames late (its base latency).
            // One output at speed 2.0 takes input 0 and leaves the next output on
            // input 0, so the file starts at startSample rather than before it.
            for (int c = 0; c < 2; ++c) {
                float skipped = 0.0f;
                const int used = interpolators_[c].process(2.0, fifo_[c].data(), &skipped, 1);
                fifo_[c].erase(fifo_[c].begin(), fifo_[c].begin() + used);
            }
            advanced_ = true;
        }
        float* outs[2] = {left, right};
        for (int c = 0; c < 2; ++c) {
            const int used = interpolators_[c].process(ratio_, fifo_[c].data(), outs[c], n);
            fifo_[c].erase(fifo_[c].begin(), fifo_[c].begin() + used);
        }
    }

private:
    OfflineMixer& mixer_;
    std::int64_t start_;
    std::int64_t length_;
    double ratio_;
    std::int64_t sourceDone_ = 0;
    bool advanced_ = false;   // past the interpolators' latency
    std::vector<float> source_[2];
    std::vector<float> fifo_[2];
    juce::LagrangeInterpolator interpolators_[2];
};

using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));

QUENLAR_KERNEL_BODY Floats4 load4(const float* at) {
    Floats4 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// The peak magnitude of n (<= kBlock) samples and how many lie beyond full
// scale, added to the running figures. A NaN counts for neither.
QUENLAR_KERNEL_BODY void measureBody(const float* channel, int n, float& peak, std::int64_t& clipped) {
    Floats4 peaks{};
    Ints4 over{};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        // The magnitude: the sign bit cleared, as std::abs clears it.
        const Floats4 m = reinterpret_cast<Floats4>(reinterpret_cast<Ints4>(load4(channel + i)) & 0x7FFFFFFF);
        peaks = peaks < m ? m : peaks;
        over -= m > 1.0f; // -1 where true
    }
    float blockPeak = 0.0f;
    std::int64_t blockOver = 0;
    for (int k = 0; k < 4; ++k) {
        blockPeak = std::max(blockPeak, peaks[k]);
        blockOver += over[k];
    }
    for (; i < n; ++i) {
        const float magnitude = std::abs(channel[i]);
        blockPeak = std::max(blockPeak, magnitude);
        blockOver += magnitude > 1.0f ? 1 : 0;
    }
    peak = std::max(peak, blockPeak);
    clipped += blockOver;
}

// Triangular dither of `amplitude` on n frames: frame i takes the draws 4i and
// 4i + 1 (left) and 4i + 2 and 4i + 3 (right), each pair as u1 - u2.
QUENLAR_KERNEL_BODY void addDitherBody(float* left, float* right, const float* draws, int n, float amplitude) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        // Four frames' draws transposed: lo01 holds the left draws of frames 0
        // and 1 (u1, u1, u2, u2), hi01 their right ones; then per lane a frame.
        const Floats4 q0 = load4(draws + 4 * i), q1 = load4(draws + 4 * i + 4);
        const Floats4 q2 = load4(draws + 4 * i + 8), q3 = load4(draws + 4 * i + 12);
        const Floats4 lo01 = __builtin_shufflevector(q0, q1, 0, 4, 1, 5);
        const Floats4 lo23 = __builtin_shufflevector(q2, q3, 0, 4, 1, 5);
        const Floats4 hi01 = __builtin_shufflevector(q0, q1, 2, 6, 3, 7);
        const Floats4 hi23 = __builtin_shufflevector(q2, q3, 2, 6, 3, 7);
        const Floats4 leftU1 = __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5);
        const Floats4 leftU2 = __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7);
        const Floats4 rightU1 = __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5);
        const Floats4 rightU2 = __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7);
        const Floats4 l = load4(left + i) + amplitude * (leftU1 - leftU2);
        const Floats4 r = load4(right + i) + amplitude * (rightU1 - rightU2);
        std::memcpy(left + i, &l, sizeof l);
        std::memcpy(right + i, &r, sizeof r);
    }
    for (; i < n; ++i) {
        const float* d = draws + 4 * i;
        left[i] += amplitude * (d[0] - d[1]);
        right[i] += amplitude * (d[2] - d[3]);
    }
}

void measure(const float* channel, int n, float& peak, std::int64_t& clipped) {
    inKernelForm<measureBody>(channel, n, peak, clipped);
}

void addDither(float* left, float* right, const float* draws, int n, float amplitude) {
    inKernelForm<addDitherBody>(left, right, draws, n, amplitude);
}

// Whether the sample chunk (WAV "data", AIFF "SSND") that the header declares
// lies whole inside the file: a reader takes the length from the header alone.
// Chunks are walked one by one; their sizes are padded to even. Files in the
// 64-bit RF64 layout keep their sizes elsewhere and are left to the reader.
bool sampleChunkComplete(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::uint64_t fileSize = static_cast<std::uint64_t>(in.tellg());
    in.seekg(0);
    char head[12];
    if (!in.read(head, sizeof head))
        return false;
    const std::string container(head, 4);
    if (container == "RF64")
        return true;
    const bool bigEndian = container == "FORM";
    if (!bigEndian && container != "RIFF")
        return false;
    const char* wanted = bigEndian ? "SSND" : "data";
    for (std::uint64_t at = 12; at + 8 <= fileSize;) {
        unsigned char chunk[8];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(chunk), sizeof chunk))
            return false;
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i)
            size |= std::uint64_t{chunk[bigEndian ? 7 - i : 4 + i]} << (8 * i);
        if (std::memcmp(chunk, wanted, 4) == 0)
            return at + 8 + size <= fileSize;
        at += 8 + size + (size & 1);
    }
    return false;
}

// Where an export's frames go, block by block.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Adds n (<= kBlock) frames; false once anything failed.
    virtual bool add(const float* left, const float* right, int n) = 0;
    // Completes the file (header, last bytes); false when anything failed.
    virtual bool finish() = 0;
};

// Whether the engine forms the file's bytes itself: stereo WAV at 16, 24 or 32
// bits in the RIFF layout (data below 4 GiB).
bool wavBytesCover(int bits, std::int64_t frames) {
    return (bits == 16 || bits == 24 || bits == 32) && wavFitsRiff(bits, frames);
}

// The WAV bytes formed by the engine (WavBytes): the final header first, as
// the frame count is known, then the packed frames, gathered in `bytes` and
// written through the temporary file's descriptor a few MiB at a time, each
// write's writeback started at once. No sync: the file's commit syncs it.
class WavBytesSink : public FrameSink {
public:
    static constexpr std::size_t kBytes = std::size_t{4} << 20;

    WavBytesSink(FileReplacement& file, std::vector<unsigned char>& bytes, int bits, double rate,
                 std::int64_t frames)
        : file_(file), bytes_(bytes), bits_(bits), frameBytes_(wavFrameBytes(bits)) {
        bytes_.resize(kBytes);
        wavHeader(bytes_.data(), bits, rate, frames);
        used_ = kWavHeaderBytes;
    }

    bool add(const float* left, const float* right, int n) override {
        const std::size_t size = static_cast<std::size_t>(n) * frameBytes_;
        if (used_ + size > bytes_.size() && !writeOut())
            return false;
        packWavFrames(left, right, n, bits_, bytes_.data() + used_);
        used_ += size;
        return true;
    }

    bool finish() override { return writeOut(); }

private:
    bool writeOut() {
        const bool ok = used_ == 0 || file_.write(bytes_.data(), used_);
        // The disk takes the bytes while the next ones render, rather than all at the commit's sync.
        if (ok && used_ > 0)
            file_.startWriteback();
        used_ = 0;
        return ok;
    }

    FileReplacement& file_;
    std::vector<unsigned char>& bytes_;
    int bits_;
    std::size_t frameBytes_;
    std::size_t used_ = 0;
};

// JUCE's writer of the format over a checked stream on a duplicate of the
// temporary file's descriptor: AIFF, and WAV beyond what WavBytesSink covers.
class JuceSink : public FrameSink {
public:
    // Null with `refusal` set when no stream or writer can be made.
    static std::unique_ptr<FrameSink> create(const FileReplacement& file, const ExportRequest& request,
                                             std::string& refusal) {
        auto failed = std::make_shared<bool>(false);
        auto stream = std::make_unique<CheckedFileStream>(file.duplicateFd(), failed);
        if (!stream->opened()) {
            refusal = offline_msg::kCannotOpenExport + request.outPath;
            return nullptr;
        }
        std::unique_ptr<juce::AudioFormatWriter> writer(formatFor(request.format)->createWriterFor(
            stream.get(), request.sampleRate, 2, request.bitDepth, juce::StringPairArray(), 0));
        if (writer == nullptr) {
            refusal = offline_msg::kCannotCreateExportWriter;
            return nullptr;
        }
        stream.release(); // the writer owns it now
        return std::unique_ptr<FrameSink>(new JuceSink(std::move(writer), std::move(failed)));
    }

    bool add(const float* left, const float* right, int n) override {
        const float* channels[2] = {left, right};
        return writer_->writeFromFloatArrays(channels, 2, n) && !*failed_;
    }

    bool finish() override {
        writer_.reset(); // completes the header, flushes and closes the stream's descriptor
        return !*failed_;
    }

private:
    JuceSink(std::unique_ptr<juce::AudioFormatWriter> writer, std::shared_ptr<bool> failed)
        : writer_(std::move(writer)), failed_(std::move(failed)) {}

    std::unique_ptr<juce::AudioFormatWriter> writer_;
    std::shared_ptr<bool> failed_;
};

} // namespace

bool verifyExportFile(const std::string& path, const std::string& format, std::int64_t frames, double sampleRate) {
    if (!sampleChunkComplete(path))
        return false;
    auto stream = std::make_unique<juce::FileInputStream>(fileAt(path));
    if (!stream->openedOk())
        return false;
    std::unique_ptr<juce::AudioFormatReader> reader(formatFor(format)->createReaderFor(stream.release(), true));
    return reader != nullptr && reader->lengthInSamples == frames && std::abs(reader->sampleRate - sampleRate) <= 1.0 &&
           reader->numChannels == 2;
}

nlohmann::json ExportWriter::write(std::shared_ptr<const GraphSnapshot> graph, double sessionRate,
                                   const ExportRequest& request, std::string& code, std::string& message) {
    std::unique_ptr<RenderedExport> rendered = render(std::move(graph), sessionRate, request, code, message);
    if (rendered == nullptr)
        return nullptr;
    return complete(*rendered, code, message);
}

std::unique_ptr<RenderedExport> ExportWriter::render(std::shared_ptr<const GraphSnapshot> graph, double sessionRate,
                                                     const ExportRequest& request, std::string& code,
                                                     std::string& message) {
    namespace msg = offline_msg;
    auto rendered = std::make_unique<RenderedExport>();
    rendered->started = std::chrono::steady_clock::now();
    rendered->request = request;
    const auto fail = [&](const std::string& text) -> std::unique_ptr<RenderedExport> {
        code = errors::kWriteFailed;
        message = text;
        return nullptr; // the temporary file goes with `rendered`
    };
    FileReplacement& file = rendered->file;
    FileReplacement::Options options;
    options.temporaryName = request.temporaryName;
    options.journal = request.journal;
    if (file.open(request.outPath, options) != FileReplacement::Status::ok)
        return fail(msg::kCannotOpenExport + request.outPath);

    const double ratio = sessionRate / request.sampleRate;
    const std::int64_t total = std::llround(static_cast<double>(request.lengthSamples) / ratio);
    rendered->frames = total;
    std::unique_ptr<FrameSink> sink;
    if (request.format == "wav" && wavBytesCover(request.bitDepth, total)) {
        sink = std::make_unique<WavBytesSink>(file, bytes_, request.bitDepth, request.sampleRate, total);
    } else {
        std::string refusal;
        sink = JuceSink::create(file, request, refusal);
        if (sink == nullptr)
            return fail(refusal);
    }

    const bool sameRate = std::abs(request.sampleRate - sessionRate) <= 1e-9;
    const float amplitude = request.bitDepth < 32 ? std::ldexp(1.0f, 1 - request.bitDepth) : 0.0f;
    const bool applyDither = amplitude > 0.0f && request.dither;
    DitherNoise noise(kExportDitherSeed);
    draws_.resize(applyDither ? 4 * kBlock : 0);
    left_.resize(kBlock);
    right_.resize(kBlock);

    OfflineMixer mixer(std::move(graph), kBlock, pool_);
    std::optional<ExportResampler> resampler;
    if (sameRate)
        mixer.startRange(request.startSample, total);
    else
        resampler.emplace(mixer, request.startSample, request.lengthSamples, ratio);

    progress_.report("rendering", 0, total, false);
    for (std::int64_t done = 0; done < total;) {
        const int n = static_cast<int>(std::min<std::int64_t>(kBlock, total - done));
        if (sameRate)
            mixer.next(left_.data(), right_.data());
        else
            resampler->produce(n, left_.data(), right_.data());
        // A plugin that stopped working let blocks pass unprocessed: nothing is kept.
        if (const PluginOrigin* failed = mixer.failedPlugin()) {
            refuseFailedPlugin(*failed, code, message);
            return nullptr;
        }
        for (const float* channel : {left_.data(), right_.data()})
            measure(channel, n, rendered->peak, rendered->clipped);
        if (applyDither) {
            noise.draw(draws_.data(), 4 * static_cast<std::size_t>(n));
            addDither(left_.data(), right_.data(), draws_.data(), n, amplitude);
        }
        if (!sink->add(left_.data(), right_.data(), n))
            return fail(msg::kExportWriteFailed);
        done += n;
        progress_.report("rendering", done, total, true);
    }
    if (!sink->finish())
        return fail(msg::kExportWriteFailed);
    progress_.report("verifying", total, total, false);
    return rendered;
}

namespace {

// Sets the refusal of a failed completion and removes the temporary file.
bool completionFailed(RenderedExport& rendered, std::string& code, std::string& message, const char* text) {
    code = errors::kWriteFailed;
    message = text;
    rendered.file.discard();
    return false;
}

} // namespace

nlohmann::json ExportWriter::complete(RenderedExport& rendered, std::string& code, std::string& message) const {
    if (!verify(rendered, code, message))
        return nullptr;
    return commit(rendered, code, message);
}

bool ExportWriter::verify(RenderedExport& rendered, std::string& code, std::string& message) const {
    namespace msg = offline_msg;
    // The file is named only now: a writer killed while rendering leaves nothing.
    const std::string tempPath = rendered.file.temporaryPath();
    if (tempPath.empty())
        return completionFailed(rendered, code, message, msg::kExportWriteFailed);
    if (beforeVerify)
        beforeVerify(tempPath);
    if (!verifyExportFile(tempPath, rendered.request.format, rendered.frames, rendered.request.sampleRate))
        return completionFailed(rendered, code, message, msg::kExportVerifyFailed);
    return true;
}

bool ExportWriter::prepare(RenderedExport& rendered, std::string& code, std::string& message) {
    if (rendered.file.prepare() == FileReplacement::Status::ok)
        return true;
    return completionFailed(rendered, code, message, offline_msg::kExportWriteFailed);
}

nlohmann::json ExportWriter::commit(RenderedExport& rendered, std::string& code, std::string& message) {
    return committed(rendered, rendered.file.commit(), code, message);
}

nlohmann::json ExportWriter::committed(RenderedExport& rendered, FileReplacement::Status status, std::string& code,
                                       std::string& message) {
    namespace msg = offline_msg;
    switch (status) {
    case FileReplacement::Status::ok:
        break;
    case FileReplacement::Status::replaceFailed:
        completionFailed(rendered, code, message, msg::kAtomicReplaceFailed);
        return nullptr;
    default:
        completionFailed(rendered, code, message, msg::kExportWriteFailed);
        return nullptr;
    }
    return committedReply(rendered);
}

nlohmann::json ExportWriter::committedReply(const RenderedExport& rendered) {
    const ExportRequest& request = rendered.request;
    const std::int64_t total = rendered.frames;
    return {{"outPath", request.outPath},
            {"format", request.format},
            {"bitDepth", request.bitDepth},
            {"sampleRate", request.sampleRate},
            {"samplesWritten", total},
            {"durationSeconds", static_cast<double>(total) / request.sampleRate},
            {"peak", rendered.peak},
            {"clippedSamples", rendered.clipped},
            {"dither", request.dither},
            {"verified", true},
            {"renderMs", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 rendered.started)
                             .count()}};
}

} // namespace quenlar::engine
