/*
 * Each request opens the process's standard input by path, as the engine opens a file, and returns
 * one answer line. A file no decoder takes is answered with the links-differ line when the chain's
 * links differ, else with "unreadable". Running out of memory anywhere in a request also ends in
 * an answer line rather than an exception.
 */
#include "engine/audio_check_main/CheckerWork.h"

#include "engine/assets/AssetStreamReader.h"
#include "engine/assets/AudioFileDecoder.h"
#include "engine/assets/DecodeProgress.h"
#include "engine/assets/DecodedSamplePipe.h"
#include "engine/assets/IsolatedDecodeCheck.h"

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

namespace quenlar::engine {
namespace {

constexpr const char* kUnreadable = "unreadable\n";

// The error is reset to none first, so a decoder that opens leaves no stale error behind.
std::unique_ptr<AudioFileDecoder> openStandardInput(AudioFileDecoder::OpenError& error) {
    error = AudioFileDecoder::OpenError::none;
    return AudioFileDecoder::open("/proc/self/fd/0", error);
}

std::unique_ptr<AudioFileDecoder> openStandardInput() {
    AudioFileDecoder::OpenError error = AudioFileDecoder::OpenError::none;
    return openStandardInput(error);
}

// The answer for a file no decoder took.
std::string refusal(AudioFileDecoder::OpenError error) {
    return error == AudioFileDecoder::OpenError::linksDiffer ? IsolatedDecodeCheck::kLinksDifferLine : kUnreadable;
}

// One buffer of 8192 floats per channel takes each block in turn and is overwritten by the next.
// The length and declared count are asked for and discarded, so their work also runs in this
// process. The loop ends when read returns zero or less.
void decodeAll(AudioFileDecoder& decoder) {
    constexpr int kBlock = 8192;
    std::vector<std::vector<float>> channels(static_cast<std::size_t>(decoder.numChannels()),
                                             std::vector<float>(kBlock));
    std::vector<float*> pointers;
    for (auto& channel : channels)
        pointers.push_back(channel.data());
    (void)decoder.lengthFrames();
    (void)decoder.declaredFrames();
    while (decoder.read(pointers.data(), kBlock) > 0)
        DecodeProgress::note();
}

// The answer is "checked" even when no decoder opens the file.
std::string check() {
    if (auto decoder = openStandardInput())
        decodeAll(*decoder);
    return IsolatedDecodeCheck::kCheckedLine;
}

std::string measure(bool withLength) {
    AudioFileDecoder::OpenError error = AudioFileDecoder::OpenError::none;
    const auto decoder = openStandardInput(error);
    if (decoder == nullptr)
        return refusal(error);
    // For kMeasureHeader the length is never asked for, so only opening work is done, and -1 is
    // written in its place.
    const long long frames = withLength ? static_cast<long long>(decoder->lengthFrames()) : -1;
    char line[200];
    // The fields are the measured word, channels, rate, frames and sample limit; %.17g prints the
    // rate so that it reads back as the same double.
    std::snprintf(line, sizeof line, "%s %d %.17g %lld %.9g\n", IsolatedDecodeCheck::kMeasuredWord,
                  decoder->numChannels(), decoder->sampleRate(), frames, static_cast<double>(decoder->sampleLimit()));
    return line;
}

// The line that says what a decode made.
std::string decodedLine(int channels, std::int64_t frames, double sampleRate, double sourceRate) {
    char line[200];
    std::snprintf(line, sizeof line, "%s %d %lld %.17g %.17g\n", IsolatedDecodeCheck::kDecodedWord, channels,
                  static_cast<long long>(frames), sampleRate, sourceRate);
    return line;
}

std::string decode(const DecodeCheckRequest& request) {
    AudioFileDecoder::OpenError error = AudioFileDecoder::OpenError::none;
    const auto decoder = openStandardInput(error);
    if (decoder == nullptr)
        return refusal(error);
    // The samples go straight into the output, sized for the length a full
    // decode of a sound file yields, so only a damaged file moves them.
    AssetStreamReader::Written written;
    // Failure is answered with the output-limited line when the output hit its limit, else with
    // "unreadable".
    if (!AssetStreamReader::readToFile(*decoder, request.targetRate, decoder->lengthFrames(), request.outputFd,
                                       written))
        return written.outputLimited ? IsolatedDecodeCheck::kOutputLimitedLine : kUnreadable;
    return decodedLine(written.channels, written.frames, written.sampleRate, written.sourceRate);
}

std::string decodeToPipe(const DecodeCheckRequest& request) {
    AudioFileDecoder::OpenError error = AudioFileDecoder::OpenError::none;
    const auto decoder = openStandardInput(error);
    if (decoder == nullptr)
        return refusal(error);
    AudioAsset asset;
    if (!AssetStreamReader::read(*decoder, request.targetRate, asset))
        return kUnreadable;
    // The source rate is the decoder's own, while the asset's rate is the one it was decoded to.
    const double sourceRate = decoder->sampleRate();
    if (!DecodedSamplePipe::send(request.outputFd, asset, sourceRate))
        return kUnreadable;
    return decodedLine(asset.numChannels(), asset.numFrames(), asset.sampleRate, sourceRate);
}

} // namespace

std::string serveCheckerRequest(const DecodeCheckRequest& request) {
    try {
        switch (request.kind) {
        case DecodeCheckRequest::kCheck: return check();
        case DecodeCheckRequest::kMeasure: return measure(true);
        case DecodeCheckRequest::kMeasureHeader: return measure(false);
        case DecodeCheckRequest::kDecode: return decode(request);
        case DecodeCheckRequest::kDecodeToPipe: return decodeToPipe(request);
        // A request of an unknown kind is answered "unreadable".
        default: return kUnreadable;
        }
    } catch (const std::bad_alloc&) {
        // The engine meets the same shortage: the file is not readable here.
        return request.kind == DecodeCheckRequest::kCheck ? IsolatedDecodeCheck::kCheckedLine : kUnreadable;
    }
}

} // namespace quenlar::engine
