#include "engine/offline/Mp3Export.h"

#include "bridge/ErrorCodes.h"
#include "engine/offline/OfflineMessages.h"
#include "engine/offline/RenderProgress.h"
#include "engine/offline/WavBytes.h"
#include "engine/platform/CaptureSubprocess.h"
#include "engine/platform/FileReplacement.h"
#include "engine/platform/FileSetJournal.h"
#include "engine/platform/FolderCreation.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quenlar::engine {

namespace {

constexpr int kEncoderIdleMs = 60'000;
constexpr int kEncoderHardMs = 300'000;
constexpr std::int64_t kLengthTolerance = 5000;
// JUCE's MP3 reader gives every file this many samples per frame.
constexpr int kReaderFrameSamples = 1152;
constexpr std::size_t kHeaderSearchBytes = 65536;
// The encoder reads "<target>.tmp-<n>.wav" and writes that name with ".mp3" added.
constexpr const char* kWavSuffix = ".wav";
constexpr const char* kMp3Suffix = ".mp3";

// The bytes of the 16-bit stereo WAV lame reads for `request` (as the export
// writes it; its sample data alone past 4 GiB); 0 when the process's file-size
// limit leaves room for them, which a write past the limit would not (EFBIG).
std::int64_t wavPastSizeLimit(const ExportRequest& request, double sessionRate, std::int64_t& limit) {
    rlimit fileSize {};
    if (::getrlimit(RLIMIT_FSIZE, &fileSize) != 0 || fileSize.rlim_cur == RLIM_INFINITY)
        return 0;
    const std::int64_t frames =
        std::llround(static_cast<double>(request.lengthSamples) / (sessionRate / request.sampleRate));
    const std::int64_t data = frames * static_cast<std::int64_t>(wavFrameBytes(16));
    const std::int64_t bytes = wavFitsRiff(16, frames) ? static_cast<std::int64_t>(kWavHeaderBytes) + data : data;
    limit = static_cast<std::int64_t>(fileSize.rlim_cur);
    return bytes > limit ? bytes : 0;
}

bool isFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

} // namespace

std::string findLameBinary() {
    if (const char* configured = std::getenv("QUENLAR_LAME_PATH"))
        return isFile(configured) ? std::string(configured) : std::string();
    for (const char* candidate : {"/opt/homebrew/bin/lame", "/usr/local/bin/lame", "/usr/bin/lame"})
        if (isFile(candidate))
            return candidate;
    return {};
}

int mp3FrameSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes(kHeaderSearchBytes);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::size_t size = static_cast<std::size_t>(in.gcount());
    std::size_t at = 0;
    if (size >= 10 && bytes[0] == 'I' && bytes[1] == 'D' && bytes[2] == '3') {
        // ID3v2: a 10-byte header, a sync-safe size, and a footer when flagged.
        const std::size_t tag = (std::size_t{bytes[6]} & 0x7F) << 21 | (std::size_t{bytes[7]} & 0x7F) << 14 |
                                (std::size_t{bytes[8]} & 0x7F) << 7 | (std::size_t{bytes[9]} & 0x7F);
        at = 10 + tag + ((bytes[5] & 0x10) != 0 ? 10 : 0);
    }
    for (; at + 4 <= size; ++at) {
        const unsigned char b1 = bytes[at + 1];
        const unsigned char b2 = bytes[at + 2];
        if (bytes[at] != 0xFF || (b1 & 0xE0) != 0xE0)
            continue;
        const int version = (b1 >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved
        const int layer = (b1 >> 1) & 3;   // 1 Layer III, 2 Layer II, 3 Layer I, 0 reserved
        if (version == 1 || layer == 0 || (b2 >> 4) == 15 || ((b2 >> 2) & 3) == 3)
            continue;
        if (layer == 3)
            return 384;
        if (layer == 2 || version == 3)
            return 1152;
        return 576;
    }
    return 0;
}

bool verifyMp3File(const std::string& path, double sampleRate, std::int64_t frames) {
    const int frameSamples = mp3FrameSamples(path);
    if (frameSamples == 0)
        return false;
    auto file = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path.c_str()));
    auto stream = std::make_unique<juce::FileInputStream>(file);
    if (!stream->openedOk())
        return false;
    juce::MP3AudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader(format.createReaderFor(stream.release(), true));
    if (reader == nullptr || reader->numChannels != 2 || std::abs(reader->sampleRate - sampleRate) > 1.0)
        return false;
    const std::int64_t length = reader->lengthInSamples / kReaderFrameSamples * frameSamples;
    return std::llabs(length - frames) <= kLengthTolerance;
}

nlohmann::json exportMp3(ExportWriter& writer, RenderProgress& progress, std::shared_ptr<const GraphSnapshot> graph,
                         double sessionRate, const ExportRequest& request, int bitrateKbps, std::string& code,
                         std::string& message) {
    namespace msg = offline_msg;
    const std::string lame = findLameBinary();
    if (lame.empty()) {
        code = errors::kNoEncoder;
        message = msg::kNoLame;
        return nullptr;
    }
    // The encoder reads a WAV file: one the file-size limit would cut off is
    // refused before anything is rendered, naming the limit.
    std::int64_t limit = 0;
    if (const std::int64_t wavBytes = wavPastSizeLimit(request, sessionRate, limit)) {
        code = errors::kWriteFailed;
        message = msg::kMp3WavOverLimitPrefix + std::to_string(wavBytes) + msg::kMp3WavOverLimitMiddle +
                  std::to_string(limit) + msg::kMp3WavOverLimitSuffix + request.outPath;
        return nullptr;
    }
    // Both files the export writes beside the target (the WAV lame reads and
    // the MP3 it writes) are temporary files of the target, recorded in a
    // journal before they are named, so a start after a kill removes them.
    const std::string target = resolveWriteTarget(request.outPath);
    const std::filesystem::path targetPath(target);
    const std::filesystem::path folder = targetPath.has_parent_path() ? targetPath.parent_path() : ".";
    // The folders made here go again when the export keeps nothing there;
    // they outlive the journal and the file, which remove what they made.
    FolderCreation folders;
    if (target.empty() || checkWriteTarget(request.outPath) != FileReplacement::Status::ok ||
        !folders.make(folder.string())) {
        code = errors::kWriteFailed;
        message = msg::kCannotOpenExport + request.outPath;
        return nullptr;
    }
    FileSetJournal journal;
    const std::string journals = fileSetJournalFolder();
    if (!journal.open(journals, folder.string(), {targetPath.filename().string()})) {
        code = errors::kWriteFailed;
        message = msg::kExportJournalUnusable + journals + ".";
        return nullptr;
    }
    FileReplacement file;
    FileReplacement::Options named;
    named.suffix = std::string(kWavSuffix) + kMp3Suffix;
    named.journal = &journal;
    const std::string mp3 =
        file.open(request.outPath, named) == FileReplacement::Status::ok ? file.temporaryPath() : std::string();
    if (mp3.size() <= std::strlen(kMp3Suffix)) {
        code = errors::kWriteFailed;
        message = msg::kCannotOpenExport + request.outPath;
        return nullptr;
    }
    // The 16-bit WAV is another temporary file of the target, never put in
    // place: "<target>.tmp-<n>.wav" beside "<target>.tmp-<n>.wav.mp3".
    ExportRequest wav = request;
    wav.format = "wav";
    wav.bitDepth = 16;
    wav.dither = true;
    const std::string mp3Name = std::filesystem::path(mp3).filename().string();
    wav.temporaryName = mp3Name.substr(0, mp3Name.size() - std::strlen(kMp3Suffix));
    wav.journal = &journal;
    std::unique_ptr<RenderedExport> rendered = writer.render(std::move(graph), sessionRate, wav, code, message);
    if (rendered == nullptr || !writer.verify(*rendered, code, message))
        return nullptr;
    nlohmann::json reply = ExportWriter::committedReply(*rendered);
    const std::string wavPath = rendered->file.temporaryPath(); // named by verify()

    progress.report("encoding", 0, 0, false);
    std::string ignored;
    const int result = runCaptureSubprocess(
        lame, {"--silent", "-b", std::to_string(bitrateKbps), wavPath, mp3}, kEncoderIdleMs, kEncoderHardMs,
        ignored);
    rendered.reset(); // the WAV goes
    const auto discard = [&](const std::string& text) -> nlohmann::json {
        file.discard();
        code = errors::kWriteFailed;
        message = text;
        return nullptr;
    };
    // The temporary MP3 exists from the start: an encoder that wrote nothing left it empty.
    std::error_code sizeError;
    if (result != 0 || !isFile(mp3) || std::filesystem::file_size(mp3, sizeError) == 0 || sizeError)
        return discard(msg::kLameFailedPrefix + std::to_string(result) + ").");
    if (!verifyMp3File(mp3, request.sampleRate, reply["samplesWritten"].get<std::int64_t>()))
        return discard(msg::kMp3VerifyFailed);
    switch (file.commit()) {
    case FileReplacement::Status::ok:
        break;
    case FileReplacement::Status::replaceFailed:
        return discard(msg::kAtomicReplaceFailed);
    default:
        return discard(msg::kExportWriteFailed);
    }

    journal.remove();
    folders.keep();
    reply["outPath"] = request.outPath;
    reply["format"] = "mp3";
    reply["bitrateKbps"] = bitrateKbps;
    return reply;
}

} // namespace quenlar::engine
