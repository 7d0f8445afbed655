/*
 * Answers the key and chroma requests. sessionChroma or clipChroma builds a KeySource whose chroma
 * comes from note lengths or from audioChroma. detectKey ranks it with rankedKeys and reports the
 * best key, its margin over the runner-up and three alternatives. chromaWindows validates a list
 * of timeline boundaries, cuts each window to the audio clip's span and reports each window's
 * chroma and energy. Neither command changes the session.
 */
#include "engine/rhythm/KeyTools.h"

#include "bridge/ErrorCodes.h"
#include "engine/model/AudioAsset.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/operations/PitchClasses.h"
#include "engine/rhythm/KeyEstimate.h"
#include "engine/rhythm/RhythmAccess.h"
#include "engine/rhythm/RhythmMessages.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quenlar::engine {
namespace {

constexpr std::size_t kMinBoundaries = 2;
// 2 to 513 boundaries give 1 to 512 windows.
constexpr std::size_t kMaxBoundaries = 513;

// Each note's length added to its pitch class.
void addNotes(const ClipRecord& clip, Chroma& chroma) {
    for (const NoteRecord& note : clip.notes)
        chroma[static_cast<std::size_t>(((note.pitch % 12) + 12) % 12)] += static_cast<double>(note.lengthSamples);
}

Chroma clipAudioChroma(const ClipRecord& clip, double sampleRate) {
    // Analyses the clip's own stretch of its asset, from its source offset over its length.
    return audioChroma(*clip.asset, clip.sourceOffsetSamples, clip.lengthSamples, sampleRate);
}

// Each value over `total`, rounded to 3 decimals; twelve zeros when total <= 0.
json shares(const Chroma& chroma, double total) {
    json out = json::array();
    for (const double v : chroma)
        out.push_back(total > 0.0 ? roundedTo(v / total, 3) : 0.0);
    return out;
}

std::string keyName(const Candidate& key) {
    // tonic indexes kPitchClassNames directly, so it must be in 0..11, as rankedKeys gives.
    return std::string(kPitchClassNames[key.tonic]) + (key.major ? " major" : " minor");
}

// Where the chroma of a key estimate came from.
struct KeySource {
    Chroma chroma{};
    // The default name also tells detectKey that an empty session found nothing at all.
    const char* name = "session-midi";
    std::optional<int> pooledClips; // only when the session's audio was pooled
};

// Every note of every MIDI clip; when they give nothing, the pooled audio of
// every clip with media (muted clips included in both).
KeySource sessionChroma(const Session& session) {
    KeySource source;
    for (const TrackRecord& track : session.tracks)
        for (const ClipRecord& clip : track.clips)
            if (clip.kind == "midi")
                addNotes(clip, source.chroma);
    // Audio is pooled only when the notes' lengths sum to zero, so a session with any note of
    // positive length ignores its audio.
    if (chromaTotal(source.chroma) > 0.0)
        return source;
    int pooled = 0;
    for (const TrackRecord& track : session.tracks)
        for (const ClipRecord& clip : track.clips)
            if (hasMedia(clip)) {
                const Chroma v = clipAudioChroma(clip, session.sampleRate);
                for (std::size_t k = 0; k < v.size(); ++k)
                    source.chroma[k] += v[k];
                ++pooled;
            }
    // When no clip is pooled, the name stays session-midi and pooledClips stays unset.
    if (pooled > 0) {
        source.name = "session-audio";
        source.pooledClips = pooled;
    }
    return source;
}

// The chroma of the clip a `clipId` names; empty after the refusal.
std::optional<KeySource> clipChroma(CommandContext& ctx, const std::string& clipId) {
    ClipRef ref;
    const ClipRecord* clip = lookupClip(ctx, clipId, ref);
    if (clip == nullptr)
        return std::nullopt;
    KeySource source;
    if (clip->kind == "midi") {
        // A MIDI clip is accepted even with no notes; detectKey then refuses its zero total.
        addNotes(*clip, source.chroma);
        source.name = "midi";
        return source;
    }
    if (!hasMedia(*clip)) {
        ctx.fail(errors::kForbidden, rhythm_msg::kDetectKeyNeedsMedia);
        return std::nullopt;
    }
    source.chroma = clipAudioChroma(*clip, ctx.session.sampleRate);
    source.name = "audio";
    return source;
}

// The boundaries of a chromaWindows request, held to int64; empty after the
// refusal. Entries are compared as sent, so two integers beyond int64 still
// order correctly.
std::optional<std::vector<std::int64_t>> windowBoundaries(CommandContext& ctx) {
    const json* boundaries = ctx.params.array("boundaries");
    if (boundaries == nullptr) {
        ctx.fail(errors::kBadParams, rhythm_msg::kChromaBoundariesType);
        return std::nullopt;
    }
    if (boundaries->size() < kMinBoundaries || boundaries->size() > kMaxBoundaries) {
        ctx.fail(errors::kForbidden, rhythm_msg::kChromaBoundaryCountPrefix + std::to_string(boundaries->size()) + ".");
        return std::nullopt;
    }
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < boundaries->size(); ++i) {
        const json& entry = (*boundaries)[i];
        // Only non-negative JSON integers count; a float such as 1.0 is refused.
        const bool position =
            entry.is_number_unsigned() || (entry.is_number_integer() && entry.get<std::int64_t>() >= 0);
        if (!position) {
            ctx.fail(errors::kForbidden, rhythm_msg::kChromaBoundaryValues);
            return std::nullopt;
        }
        // Neighbours are compared as JSON values before saturation and must rise strictly, so [0,
        // 0] or [5, 3] is refused.
        if (i > 0 && !((*boundaries)[i - 1] < entry)) {
            ctx.fail(errors::kForbidden, rhythm_msg::kChromaBoundaryOrder);
            return std::nullopt;
        }
        out.push_back(bridge::saturatingInt64(entry));
    }
    return out;
}

} // namespace

bool detectKey(CommandContext& ctx) {
    // A clipId of any other type than string asks for the whole session.
    const json* clipId = ctx.params.string("clipId");
    std::optional<KeySource> source =
        clipId != nullptr ? clipChroma(ctx, clipId->get_ref<const std::string&>()) : sessionChroma(ctx.session);
    if (!source)
        return false;
    const double total = chromaTotal(source->chroma);
    // A zero total is refused. Only a session where no clip was pooled gets the session message;
    // silent pooled audio gets the clip message.
    if (total <= 0.0)
        return ctx.fail(errors::kForbidden, std::string(source->name) == "session-midi" ? rhythm_msg::kNothingInSession
                                                                                       : rhythm_msg::kNothingInClip);

    const std::array<Candidate, 24> keys = rankedKeys(source->chroma);
    const Candidate& best = keys[0];
    // Confidence is four times the lead over the runner-up, held to 0..1: scores 0.82 and 0.70
    // give 0.48.
    const double confidence = std::clamp(4.0 * (best.score - keys[1].score), 0.0, 1.0);
    json alternatives = json::array();
    // The alternatives are the keys ranked second to fourth.
    for (std::size_t i = 1; i <= 3; ++i)
        alternatives.push_back({{"key", keyName(keys[i])}, {"score", roundedTo(keys[i].score, 3)}});
    const char* mode = best.major ? "major" : "minor";
    ctx.reply["key"] = keyName(best);
    ctx.reply["tonic"] = kPitchClassNames[best.tonic];
    ctx.reply["mode"] = mode;
    ctx.reply["tonicPitchClass"] = best.tonic;
    ctx.reply["scaleForTransform"] = mode;
    ctx.reply["score"] = roundedTo(best.score, 3);
    ctx.reply["confidence"] = roundedTo(confidence, 2);
    ctx.reply["alternatives"] = std::move(alternatives);
    // The chroma is reported as shares of the total, so the twelve values sum to about 1.
    ctx.reply["chroma"] = shares(source->chroma, total);
    ctx.reply["source"] = source->name;
    if (source->pooledClips)
        ctx.reply["pooledClips"] = *source->pooledClips;
    return true;
}

bool chromaWindows(CommandContext& ctx) {
    const std::string* clipId = requiredClipId(ctx);
    if (clipId == nullptr)
        return false;
    const auto boundaries = windowBoundaries(ctx);
    if (!boundaries)
        return false;
    ClipRef ref;
    const ClipRecord* clip = lookupClip(ctx, *clipId, ref);
    if (clip == nullptr)
        return false;
    if (clip->kind == "midi")
        return ctx.fail(errors::kForbidden, rhythm_msg::kChromaNeedsAudio);
    if (!hasMedia(*clip))
        return ctx.fail(errors::kForbidden, rhythm_msg::kChromaNeedsMedia);

    const std::int64_t clipStart = clip->timelineStartSample;
    const std::int64_t clipEnd = saturatingAdd(clipStart, clip->lengthSamples);
    // The raw array is read again so a missed window can echo its start as sent, even a start
    // beyond int64.
    const json& requested = *ctx.params.array("boundaries");
    json windows = json::array();
    for (std::size_t i = 0; i + 1 < boundaries->size(); ++i) {
        // Each window is cut to the clip's timeline span: a clip at 1000 of length 5000 cuts [0,
        // 3000) to [1000, 3000).
        const std::int64_t a = std::max((*boundaries)[i], clipStart);
        const std::int64_t e = std::min((*boundaries)[i + 1], clipEnd);
        if (e <= a) {
            // The window misses the clip: it reports where it was asked to begin.
            windows.push_back({{"startSample", requested[i]}, {"lengthSamples", 0},
                               {"chroma", shares(Chroma{}, 0.0)}, {"energy", 0.0}});
            continue;
        }
        // A timeline position maps to an asset frame by subtracting the clip start and adding the
        // source offset. With offset 200, the window above reads 2000 frames from frame 200.
        const Chroma v = audioChroma(*clip->asset, saturatingAdd(a - clipStart, clip->sourceOffsetSamples), e - a,
                                     ctx.session.sampleRate);
        const double total = chromaTotal(v);
        // energy is the raw total power from before the values are turned into shares.
        windows.push_back({{"startSample", a}, {"lengthSamples", e - a}, {"chroma", shares(v, total)},
                           {"energy", roundedTo(total, 3)}});
    }
    ctx.reply["clipId"] = clip->id;
    ctx.reply["sampleRate"] = ctx.session.sampleRate;
    ctx.reply["windows"] = std::move(windows);
    return true;
}

} // namespace quenlar::engine
