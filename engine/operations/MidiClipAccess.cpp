/*
 * Helpers shared by the MIDI clip commands. They resolve a clipId to a MIDI clip, read optional
 * numeric parameters and pick notes by id, start range and pitch range. They also remove chosen
 * notes and measure how far the notes reach. Refusals go through ctx.fail, and callers return the
 * boolean or null that follows. selectNotes returns indices in clip order; eraseNotes consumes
 * them, so the clip must not change between the two calls.
 */
#include "engine/operations/MidiClipAccess.h"

#include "bridge/ErrorCodes.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/operations/MidiClipMessages.h"

#include <algorithm>
#include <set>

namespace quenlar::engine {

ClipRecord* midiClipOf(CommandContext& ctx, const std::string& command) {
    const json* clipId = ctx.params.string("clipId");
    if (clipId == nullptr) {
        ctx.fail(errors::kBadParams, command + midi_clip_msg::kRequiresClipId);
        return nullptr;
    }
    ClipRef ref;
    // findClip fills ref with the track and clip indices used on the next line.
    if (!findClip(ctx.session, clipId->get_ref<const std::string&>(), ref)) {
        ctx.fail(errors::kUnknownId, midi_clip_msg::kUnknownClip);
        return nullptr;
    }
    ClipRecord& clip = ctx.session.tracks[ref.trackIndex].clips[ref.clipIndex];
    if (clip.kind != "midi") {
        ctx.fail(errors::kForbidden, midi_clip_msg::kNotMidiClip);
        return nullptr;
    }
    return &clip;
}

const TrackRecord* trackOfClip(const Session& session, const std::string& clipId) {
    ClipRef ref;
    return findClip(session, clipId, ref) ? &session.tracks[ref.trackIndex] : nullptr;
}

bool admitNotes(CommandContext& ctx, const std::string& command, std::size_t held, std::size_t added) {
    if (notesFit(held, added))
        return true;
    return ctx.fail(errors::kForbidden, command + midi_clip_msg::kWouldLeaveMoreThan +
                                            std::to_string(kMaxNotesPerClip) + midi_clip_msg::kNotesInClipSuffix);
}

namespace {

// The member when present; null when absent or, after ctx.fail(), when present but no number.
const json* presentNumber(CommandContext& ctx, const std::string& command, const char* key, bool& refused) {
    // A member that is present but not a number counts as refused; an absent member is not refused
    // and yields null.
    const json* value = ctx.params.find(key);
    refused = value != nullptr && !value->is_number();
    if (refused)
        ctx.fail(errors::kBadParams, command + midi_clip_msg::kRequires + key + midi_clip_msg::kNumberSuffix);
    return refused ? nullptr : value;
}

} // namespace

std::optional<std::int64_t> optionalInteger(CommandContext& ctx, const std::string& command, const char* key,
                                            std::int64_t fallback) {
    bool refused = false;
    const json* value = presentNumber(ctx, command, key, refused);
    if (refused)
        return std::nullopt;
    // A number out of int64 range saturates instead of overflowing.
    return value != nullptr ? bridge::saturatingInt64(*value) : fallback;
}

std::optional<double> optionalNumber(CommandContext& ctx, const std::string& command, const char* key,
                                     double fallback) {
    bool refused = false;
    const json* value = presentNumber(ctx, command, key, refused);
    if (refused)
        return std::nullopt;
    return value != nullptr ? value->get<double>() : fallback;
}

std::vector<std::size_t> selectNotes(CommandContext& ctx, const std::string& command, const ClipRecord& clip,
                                     bool& ok) {
    // ok stays false until all three bounds are read; each read returns at the first refused key,
    // so only one failure is reported.
    ok = false;
    const auto from = optionalInteger(ctx, command, "fromSample", 0);
    if (!from)
        return {};
    const auto low = optionalInteger(ctx, command, "pitchLow", 0);
    if (!low)
        return {};
    const auto high = optionalInteger(ctx, command, "pitchHigh", 127);
    if (!high)
        return {};
    ok = true;

    // Entries of noteIds that are not strings are skipped, and an empty set means no id filter, so
    // a list with no strings selects as if it were absent.
    std::set<std::string> ids;
    if (const json* list = ctx.params.array("noteIds"))
        for (const json& id : *list)
            if (id.is_string())
                ids.insert(id.get<std::string>());
    // A bound that is no JSON integer is ignored.
    const std::optional<std::int64_t> to = ctx.params.saturatedInt64("toSample");
    // Bounds are clamped to the MIDI range: a pitchLow of -5 acts as 0, and a low above the high
    // selects nothing.
    const std::int64_t pitchLow = std::clamp<std::int64_t>(*low, 0, 127);
    const std::int64_t pitchHigh = std::clamp<std::int64_t>(*high, 0, 127);

    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < clip.notes.size(); ++i) {
        const NoteRecord& note = clip.notes[i];
        if (!ids.empty() && ids.count(note.id) == 0)
            continue;
        // fromSample is inclusive and toSample exclusive.
        if (note.startSample < *from || (to && note.startSample >= *to))
            continue;
        if (note.pitch < pitchLow || note.pitch > pitchHigh)
            continue;
        selected.push_back(i);
    }
    return selected;
}

void eraseNotes(ClipRecord& clip, const std::vector<std::size_t>& indices) {
    // Each index must be below the note count; a repeated index only marks the same note twice.
    std::vector<bool> drop(clip.notes.size(), false);
    for (const std::size_t i : indices)
        drop[i] = true;
    std::size_t index = 0;
    // The counter pairs each call with the note at that position, as erase_if walks the notes
    // front to back.
    std::erase_if(clip.notes, [&](const NoteRecord&) { return drop[index++]; });
}

std::int64_t coveringLength(const ClipRecord& clip) {
    // Saturating the add and clamping the end keeps a huge start from overflowing: a 960-sample
    // clip with a note at 900 lasting 200 gives 1100.
    std::int64_t length = clip.lengthSamples;
    for (const NoteRecord& note : clip.notes)
        length = std::max(length, clampPosition(saturatingAdd(note.startSample, note.lengthSamples)));
    return length;
}

std::string noteVelocityProblem(const json& notes, const std::string& name) {
    // A note without a velocity passes; the first non-number velocity is named by its index in the
    // array.
    for (std::size_t i = 0; i < notes.size(); ++i)
        if (const json* velocity = bridge::findMember(notes[i], "velocity"); velocity && !velocity->is_number())
            return name + " note " + std::to_string(i) + " requires velocity: number.";
    return {};
}

} // namespace quenlar::engine
