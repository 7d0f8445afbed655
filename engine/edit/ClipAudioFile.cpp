/*
 * Renders a set of clips on their own into a new two-channel in-memory asset, and writes such an
 * asset to disk as a 32-bit WAV file. renderClipsAlone sorts the clips by timeline start and
 * renders the span [start, start + n) into zero-filled buffers. writeClipAudioFile streams the
 * asset into a file replacement in chunks and checks a failure flag, shared with the stream, after
 * each chunk and again before it commits. Any failure returns through ctx.fail before the commit,
 * so the target file is left alone.
 */
#include "engine/edit/ClipAudioFile.h"

#include "bridge/ErrorCodes.h"
#include "engine/edit/EditMessages.h"
#include "engine/model/AudioAsset.h"
#include "engine/offline/CheckedFileStream.h"
#include "engine/platform/FileReplacement.h"
#include "engine/render/ClipRenderer.h"
#include "engine/render/RenderTrack.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>

namespace quenlar::engine {
namespace {

namespace msg = edit_msg;

constexpr int kFileChannels = 2;
// 65536 frames per write call.
constexpr int kWriteChunk = 1 << 16;

} // namespace

std::shared_ptr<AudioAsset> renderClipsAlone(std::vector<RenderClip> clips, std::int64_t start, std::int64_t n,
                                             double sampleRate) {
    RenderTrack track;
    track.channels = kFileChannels;
    track.clips = std::move(clips);
    // Stable, so clips with the same start keep the order they were given in.
    std::stable_sort(track.clips.begin(), track.clips.end(), [](const RenderClip& a, const RenderClip& b) {
        return a.timelineStartSample < b.timelineStartSample;
    });
    auto asset = std::make_shared<AudioAsset>();
    asset->sampleRate = sampleRate;
    asset->channels.assign(kFileChannels, std::vector<float>(static_cast<std::size_t>(n), 0.0f));
    float* const outs[kFileChannels] = {asset->channels[0].data(), asset->channels[1].data()};
    // Renders timeline samples start to start + n into the two zeroed buffers.
    renderTrackClips(track, start, outs, n);
    return asset;
}

bool writeClipAudioFile(CommandContext& ctx, const AudioAsset& asset, const std::string& path) {
    // The folder and the file are checked, and the file replaces the target
    // only once it is complete.
    FileReplacement file;
    if (file.open(path) != FileReplacement::Status::ok)
        return ctx.fail(errors::kWriteFailed, msg::kCannotWritePrefix + path);
    // The stream and this function share the flag, so a failure the writer's return value does not
    // show is still caught below.
    auto failed = std::make_shared<bool>(false);
    auto stream = std::make_unique<CheckedFileStream>(file.duplicateFd(), failed);
    if (!stream->opened())
        return ctx.fail(errors::kWriteFailed, msg::kCannotWritePrefix + path);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), asset.sampleRate, kFileChannels, 32, juce::StringPairArray(), 0));
    if (writer == nullptr)
        return ctx.fail(errors::kWriteFailed, msg::kCannotCreateWavWriter);
    stream.release(); // the writer owns it now
    const std::int64_t frames = asset.numFrames();
    for (std::int64_t done = 0; done < frames;) {
        // The chunk never exceeds 65536, so the cast to int is exact; 150000 frames are written as
        // 65536, 65536 and 18928.
        const int chunk = static_cast<int>(std::min<std::int64_t>(kWriteChunk, frames - done));
        // Channel 1 is read, so the asset needs two channels, as renderClipsAlone gives it.
        const float* channels[kFileChannels] = {asset.channel(0) + done, asset.channel(1) + done};
        if (!writer->writeFromFloatArrays(channels, kFileChannels, chunk) || *failed)
            return ctx.fail(errors::kWriteFailed, msg::kCannotWritePrefix + path);
        done += chunk;
    }
    writer.reset(); // completes the header and closes the stream's descriptor
    // The flag is checked again because finishing the writer wrote the header; only after both
    // checks pass does commit replace the target.
    if (*failed || file.commit() != FileReplacement::Status::ok)
        return ctx.fail(errors::kWriteFailed, msg::kCannotWritePrefix + path);
    return true;
}

} // namespace quenlar::engine
