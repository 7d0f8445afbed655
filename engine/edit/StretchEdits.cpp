/*
 * Two commands that change a clip's audio. Each finds the clip with lookupClip, checks its
 * parameters, computes the new audio, and only then calls recordUndo and writes the clip.
 * setClipStretch works on a copy: it re-renders the original region through rebakeStretch, or at
 * factor 1 reloads the source and restores that region. reverseClip renders the clip into a
 * buffer, reverses it, writes it as a WAV file, and points the clip at that file with stretch,
 * gain and fades reset.
 */
#include "engine/edit/StretchEdits.h"

#include "bridge/ErrorCodes.h"
#include "engine/edit/ClipAudioFile.h"
#include "engine/edit/ClipEdits.h"
#include "engine/edit/EditMessages.h"
#include "engine/model/AudioAsset.h"
#include "engine/operations/ClipStretch.h"
#include "engine/snapshot/SnapshotBuilder.h"

#include <algorithm>

namespace quenlar::engine {
namespace {

namespace msg = edit_msg;

// Stretch factors are allowed from a quarter to four times, both ends included.
constexpr double kMinStretch = 0.25;
constexpr double kMaxStretch = 4.0;
constexpr double kMaxReverseSeconds = 1800.0;

// The file's asset at the session rate; empty (its error dropped) when it cannot be loaded.
std::shared_ptr<const AudioAsset> loadSource(CommandContext& ctx, const std::string& path) {
    std::string code;
    std::string message;
    // The loader's error code and message are discarded; only the possibly empty asset is
    // returned.
    return ctx.services.loadAsset(path, code, message);
}

} // namespace

// The new audio is computed on a copy of the clip before anything is recorded,
// so a stretch that does not fit in memory is refused (by the command frame)
// with the clip and the history as they were.
bool setClipStretch(CommandContext& ctx) {
    ClipRef ref;
    ClipRecord* clip = lookupClip(ctx, ref);
    if (clip == nullptr)
        return false;
    const json* stretch = ctx.params.number("stretch");
    if (stretch == nullptr)
        return ctx.fail(errors::kBadParams, msg::kStretchRequires);
    const double factor = stretch->get<double>();
    // The test is written negated so that a NaN factor is refused too.
    if (!(factor >= kMinStretch && factor <= kMaxStretch))
        return ctx.fail(errors::kForbidden, msg::kStretchRange);
    // Without a `mode` parameter, the clip keeps its current mode.
    std::string mode = clip->stretchMode;
    if (const json* modeParam = ctx.params.find("mode")) {
        if (!modeParam->is_string())
            return ctx.fail(errors::kBadParams, msg::kStretchModeNotString);
        mode = modeParam->get<std::string>();
    }
    if (mode != "repitch" && mode != "warp")
        return ctx.fail(errors::kForbidden, msg::kStretchModeValues);
    if (clip->kind == "midi")
        return ctx.fail(errors::kForbidden, msg::kMidiNoStretch);

    ClipRecord updated = *clip;
    // A length below 1 means no original region is recorded yet; reverseClip sets 0, for example.
    // The current region then becomes the original, which every later stretch renders from.
    if (updated.origLengthSamples < 1) {
        updated.origOffsetSamples = updated.sourceOffsetSamples;
        updated.origLengthSamples = updated.lengthSamples;
    }
    updated.stretch = factor;
    updated.stretchMode = mode;
    // Factor 1 does not rebake. It reloads the file and restores the original offset and length.
    if (factor != 1.0) {
        rebakeStretch(updated, [&](const std::string& path) { return loadSource(ctx, path); },
                      ctx.services.stretchedAssets(), StretchedRegion::whole);
    } else {
        updated.asset = loadSource(ctx, updated.filePath);
        updated.sourceOffsetSamples = updated.origOffsetSamples;
        updated.lengthSamples = updated.origLengthSamples;
        updated.missingAsset = !updated.asset;
    }

    // The reply carries the clip's length after the stretch.
    ctx.reply["lengthSamples"] = updated.lengthSamples;
    ctx.recordUndo();
    *clip = std::move(updated);
    return true;
}

bool reverseClip(CommandContext& ctx) {
    ClipRef ref;
    ClipRecord* clip = lookupClip(ctx, ref);
    if (clip == nullptr)
        return false;
    const json* outDir = ctx.params.string("outDir");
    if (outDir == nullptr)
        return ctx.fail(errors::kBadParams, msg::kReverseRequires);
    if (clip->kind == "midi")
        return ctx.fail(errors::kForbidden, msg::kMidiNoReverse);
    if (!clip->asset)
        return ctx.fail(errors::kForbidden, msg::kNoAudioToReverse);
    const auto longest = static_cast<std::int64_t>(kMaxReverseSeconds * ctx.session.sampleRate);
    const std::int64_t n = clip->lengthSamples;
    if (n <= 0 || n > longest)
        return ctx.fail(errors::kForbidden, msg::kInvalidClipLength);

    // The clip alone, fades and gain baked in, muted or not; then back to front.
    RenderClip alone = renderClipFor(*clip);
    // Forced off so that a muted clip still renders its audio.
    alone.muted = false;
    const std::shared_ptr<AudioAsset> reversed =
        renderClipsAlone({alone}, clip->timelineStartSample, n, ctx.session.sampleRate);
    for (std::vector<float>& channel : reversed->channels)
        std::reverse(channel.begin(), channel.end());
    const std::string path = outDir->get<std::string>() + "/" + ctx.newId("reversed") + ".wav";
    if (!writeClipAudioFile(ctx, *reversed, path))
        return false;

    ctx.services.cacheAsset(path, reversed); // a new path: harmless should anything below fail
    ctx.reply["filePath"] = path;
    ctx.recordUndo();
    clip->filePath = path;
    clip->asset = reversed;
    // The new file holds exactly the rendered clip from sample 0 on. So the offset is 0, the
    // stretch is neutral, the original region is cleared (0 marks "none", as setClipStretch reads
    // it), and gain and fades are neutral because they are baked into the file.
    clip->sourceOffsetSamples = 0;
    clip->stretch = 1.0;
    clip->stretchMode = "repitch";
    clip->origOffsetSamples = 0;
    clip->origLengthSamples = 0;
    clip->gain = 1.0f;
    clip->fadeInSamples = 0;
    clip->fadeOutSamples = 0;
    clip->fadeInShape = "linear";
    clip->fadeOutShape = "linear";
    clip->missingAsset = false;
    return true;
}

} // namespace quenlar::engine
