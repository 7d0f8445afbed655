/*
 * Command handlers that create MIDI clips on a track, and that create, change, list and remove the
 * notes and controller events inside those clips. Each handler that changes the session checks all
 * of its parameters before calling ctx.recordUndo, and only then mutates. A refused command
 * therefore leaves the clip as it was and records no undo entry. Results go into ctx.reply, and
 * refusals go through ctx.fail with a bridge error code and a midi_msg text. Out-of-range note
 * values are clamped rather than refused, and clip lengths are widened or recomputed so they cover
 * edited notes.
 */
#include "engine/midi/NoteEdits.h"

#include "bridge/ErrorCodes.h"
#include "engine/midi/MidiMessages.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/operations/MidiClipAccess.h"
#include "engine/operations/NoteArrays.h"

#include <algorithm>
#include <limits>

namespace quenlar::engine {
namespace {

// These are the default and the ceiling for getClipNotes' maxNotes. For example, a request for
// 10000 returns at most 4000 notes, and a request for 0 or a negative value returns 1.
constexpr std::int64_t kDefaultMaxNotes = 400;
constexpr std::int64_t kMaxNotesLimit = 4000;

// Linear search by id. If ids repeat, the first match wins; clip.notes.end() means there is no
// such note.
std::vector<NoteRecord>::iterator findNote(ClipRecord& clip, const std::string& id) {
    return std::find_if(clip.notes.begin(), clip.notes.end(), [&](const NoteRecord& n) { return n.id == id; });
}

// The note named by `noteId`; null after ctx.fail().
NoteRecord* namedNote(CommandContext& ctx, ClipRecord& clip, const std::string& command) {
    const json* noteId = ctx.params.string("noteId");
    if (noteId == nullptr) {
        ctx.fail(errors::kBadParams, command + midi_msg::kRequiresNoteId);
        return nullptr;
    }
    const auto it = findNote(clip, noteId->get_ref<const std::string&>());
    if (it == clip.notes.end()) {
        ctx.fail(errors::kUnknownId, midi_msg::kUnknownNotePrefix + noteId->get<std::string>());
        return nullptr;
    }
    return &*it;
}

// Applies the integer fields present in `fields` to the note with the limits of
// a new note; keys of another JSON type are ignored.
void applyNoteFields(NoteRecord& note, const json& fields) {
    // `fields` is either one notes-array entry or the whole request. Only the four keys below are
    // read, so noteId, clipId and any other keys pass through untouched, and an absent key keeps
    // the note's current value.
    const bridge::Params p(fields);
    if (const auto v = p.position("startSample"))
        note.startSample = std::max<std::int64_t>(0, *v);
    if (const auto v = p.position("lengthSamples"))
        note.lengthSamples = std::max<std::int64_t>(1, *v);
    if (const auto v = p.saturatedInt64("pitch"))
        note.pitch = static_cast<int>(std::clamp<std::int64_t>(*v, 0, 127));
    if (const auto v = p.saturatedInt64("velocity"))
        note.velocity = static_cast<int>(std::clamp<std::int64_t>(*v, 1, 127));
}

// Widens the clip so it ends at or after the note's end, and never shrinks it. For example, a
// 1000-sample clip given a note at 900 lasting 200 becomes 1100. The note's end is summed with
// saturation and clamped into the position range before the comparison.
void growOver(ClipRecord& clip, const NoteRecord& note) {
    clip.lengthSamples = std::max(clip.lengthSamples, clampPosition(saturatingAdd(note.startSample, note.lengthSamples)));
}

// This is the reply shape of one note. Its keys (start, length) are shorter than the parameter
// names that set them.
json noteJson(const NoteRecord& note) {
    return {{"id", note.id},
            {"start", note.startSample},
            {"length", note.lengthSamples},
            {"pitch", note.pitch},
            {"velocity", note.velocity}};
}

// Checks a notes array for "addNotes" and "addMidiClip": the shape, then each velocity.
bool checkNotes(CommandContext& ctx, const json& notes, const std::string& command) {
    // Velocities are only checked once the shape passes, so a malformed array reports its shape
    // problem first. An empty problem string means both checks passed and ctx.fail is never
    // reached.
    std::string problem = validateNoteArray(notes, command);
    if (problem.empty())
        problem = noteVelocityProblem(notes, command);
    return problem.empty() || ctx.fail(errors::kBadParams, problem);
}

// Both callers reach this only after checkNotes and admitNotes have passed and the undo entry is
// recorded. appendNotes returns the new ids as a JSON array, whose size becomes "added". The clip
// length is then reset from coveringLength so it reaches the appended notes.
void appendCheckedNotes(CommandContext& ctx, ClipRecord& clip, const json& notes) {
    json ids = appendNotes(clip, notes, ctx.services);
    clip.lengthSamples = coveringLength(clip);
    ctx.reply["added"] = ids.size();
    ctx.reply["noteIds"] = std::move(ids);
}

} // namespace

// Every check, including the optional notes array and the note limit for a clip starting empty
// (existing count 0), runs before recordUndo. A refusal therefore adds no clip.
bool addMidiClip(CommandContext& ctx) {
    const json* trackId = ctx.params.string("trackId");
    const auto start = ctx.params.position("timelineStartSample");
    const auto length = ctx.params.position("lengthSamples");
    if (trackId == nullptr || !start || !length)
        return ctx.fail(errors::kBadParams, midi_msg::kAddMidiClipRequires);
    TrackRecord* track = findTrack(ctx.session, trackId->get_ref<const std::string&>());
    if (track == nullptr)
        return ctx.fail(errors::kUnknownId, midi_msg::kUnknownTrackPrefix + trackId->get<std::string>());
    const json* notes = ctx.params.find("notes");
    if (notes != nullptr &&
        (!checkNotes(ctx, *notes, "addMidiClip") || !admitNotes(ctx, "addMidiClip", 0, notes->size())))
        return false;

    ctx.recordUndo();
    ClipRecord clip;
    clip.id = ctx.newId("clip");
    clip.kind = "midi";
    clip.timelineStartSample = *start;
    // A zero or negative length becomes 1; appended notes may widen it further.
    clip.lengthSamples = std::max<std::int64_t>(1, *length);
    ctx.reply["clipId"] = clip.id;
    if (notes != nullptr)
        appendCheckedNotes(ctx, clip, *notes);
    track->clips.push_back(std::move(clip));
    // Restores timeline order after the append. std::sort is not stable, so clips with equal
    // starts may land in any order among themselves.
    std::sort(track->clips.begin(), track->clips.end(), [](const ClipRecord& a, const ClipRecord& b) {
        return a.timelineStartSample < b.timelineStartSample;
    });
    return true;
}

bool addNote(CommandContext& ctx) {
    ClipRecord* clip = midiClipOf(ctx, "addNote");
    if (clip == nullptr)
        return false;
    const auto start = ctx.params.position("startSample");
    const auto length = ctx.params.position("lengthSamples");
    const auto pitch = ctx.params.saturatedInt64("pitch");
    if (!start || !length || !pitch)
        return ctx.fail(errors::kBadParams, midi_msg::kAddNoteRequires);
    // velocity is optional with default 100. An empty result ends the command before anything
    // changes, as does a refusal from admitNotes for one more note.
    const auto velocity = optionalInteger(ctx, "addNote", "velocity", 100);
    if (!velocity || !admitNotes(ctx, "addNote", clip->notes.size(), 1))
        return false;

    ctx.recordUndo();
    NoteRecord note;
    note.id = ctx.newId("note");
    note.startSample = std::max<std::int64_t>(0, *start);
    note.lengthSamples = std::max<std::int64_t>(1, *length);
    // Values are clamped, not refused: pitch 130 stores 127 and velocity 0 stores 1.
    note.pitch = static_cast<int>(std::clamp<std::int64_t>(*pitch, 0, 127));
    note.velocity = static_cast<int>(std::clamp<std::int64_t>(*velocity, 1, 127));
    growOver(*clip, note);
    // The id is read here because the push_back below moves `note` and leaves its string
    // unspecified.
    ctx.reply["noteId"] = note.id;
    clip->notes.push_back(std::move(note));
    return true;
}

bool updateNote(CommandContext& ctx) {
    ClipRecord* clip = midiClipOf(ctx, "updateNote");
    if (clip == nullptr)
        return false;
    NoteRecord* note = namedNote(ctx, *clip, "updateNote");
    if (note == nullptr)
        return false;
    ctx.recordUndo();
    // ctx.params.raw() is the whole request, so the same keys as addNote change the note.
    applyNoteFields(*note, ctx.params.raw());
    // This only ever widens the clip, so shortening or moving a note earlier leaves the clip's
    // length as it was.
    growOver(*clip, *note);
    return true;
}

bool removeNote(CommandContext& ctx) {
    ClipRecord* clip = midiClipOf(ctx, "removeNote");
    if (clip == nullptr)
        return false;
    NoteRecord* note = namedNote(ctx, *clip, "removeNote");
    if (note == nullptr)
        return false;
    ctx.recordUndo();
    // Converts namedNote's pointer into an iterator by its offset from data(). The clip's length
    // is not changed by the removal.
    clip->notes.erase(clip->notes.begin() + (note - clip->notes.data()));
    return true;
}

bool addNotes(CommandContext& ctx) {
    ClipRecord* clip = midiClipOf(ctx, "addNotes");
    if (clip == nullptr)
        return false;
    const json* notes = ctx.params.find("notes");
    // Only a missing key is refused here; a present value of the wrong shape is reported by
    // checkNotes.
    if (notes == nullptr)
        return ctx.fail(errors::kBadParams, midi_msg::kAddNotesRequires);
    if (!checkNotes(ctx, *notes, "addNotes") || !admitNotes(ctx, "addNotes", clip->notes.size(), notes->size()))
        return false;
    ctx.recordUndo();
    appendCheckedNotes(ctx, *clip, *notes);
    return true;
}

bool updateNotes(CommandContext& ctx) {
    ClipRecord* clip = midiClipOf(ctx, "updateNotes");
    if (clip == nullptr)
        return false;
    const json* notes = ctx.params.array("notes");
    if (notes == nullptr || notes->empty())
        return ctx.fail(errors::kBadParams, midi_msg::kUpdateNotesRequires);
    std::vector<std::size_t> targets;
    // A first pass resolves every entry to an index and stops at the first bad one, so nothing is
    // written unless all entries resolve.
    for (std::size_t i = 0; i < notes->size(); ++i) {
        const json* noteId = bridge::findMember((*notes)[i], "noteId");
        if (noteId == nullptr || !noteId->is_string())
            return ctx.fail(errors::kBadParams,
                            midi_msg::kUpdateNotesEntryPrefix + std::to_string(i) + midi_msg::kRequiresNoteId);
        const auto it = findNote(*clip, noteId->get_ref<const std::string&>());
        if (it == clip->notes.end())
            return ctx.fail(errors::kUnknownId, midi_msg::kUnknownNotePrefix + noteId->get<std::string>());
        // targets[i] pairs with (*notes)[i]. Two entries naming the same note both apply in array
        // order, and the later entry wins for any key both set.
        targets.push_back(static_cast<std::size_t>(it - clip->notes.begin()));
    }
    ctx.recordUndo();
    for (std::size_t i = 0; i < targets.size(); ++i)
        applyNoteFields(clip->notes[targets[i]], (*notes)[i]);
    // The length is recomputed once, after all entries are applied, rather than per note.
    clip->lengthSamples = coveringLength(*clip);
    ctx.reply["updated"] = targets.size();
    return true;
}

bool removeNotes(CommandContext& ctx) {
    ClipRecord* clip = midiClipOf(ctx, "removeNotes");
    if (clip == nullptr)
        return false;
    bool ok = false;
    // `ok` reports a refused selection, which is distinct from a valid selection that matched
    // nothing; only the latter reaches the kForbidden check below.
    const std::vector<std::size_t> selected = selectNotes(ctx, "removeNotes", *clip, ok);
    if (!ok)
        return false;
    if (selected.empty())
        return ctx.fail(errors::kForbidden, midi_msg::kRemoveNotesMatchedNothing);
    ctx.recordUndo();
    eraseNotes(*clip, selected);
    ctx.reply["removed"] = selected.size();
    return true;
}

bool getClipNotes(CommandContext& ctx) {
    const ClipRecord* clip = midiClipOf(ctx, "getClipNotes");
    if (clip == nullptr)
        return false;
    bool ok = false;
    const std::vector<std::size_t> selected = selectNotes(ctx, "getClipNotes", *clip, ok);
    if (!ok)
        return false;
    const auto maxNotesParam = optionalInteger(ctx, "getClipNotes", "maxNotes", kDefaultMaxNotes);
    if (!maxNotesParam)
        return false;
    // Examples: 0 becomes 1, 9000 becomes 4000, and an absent maxNotes gives 400.
    const std::size_t maxNotes = static_cast<std::size_t>(std::clamp<std::int64_t>(*maxNotesParam, 1, kMaxNotesLimit));

    json& reply = ctx.reply;
    reply["clipId"] = clip->id;
    const TrackRecord* track = trackOfClip(ctx.session, clip->id);
    // If no track holds the clip, the reply carries an empty trackId rather than omitting the key.
    reply["trackId"] = track != nullptr ? track->id : std::string();
    reply["timelineStartSample"] = clip->timelineStartSample;
    reply["lengthSamples"] = clip->lengthSamples;
    reply["notesInClip"] = clip->notes.size();
    reply["ccCount"] = clip->ccs.size();
    // For example, 500 matches with maxNotes 400 give matched 500, returned 400 and truncated
    // true.
    const std::size_t returned = std::min(selected.size(), maxNotes);
    reply["matched"] = selected.size();
    reply["returned"] = returned;
    reply["truncated"] = returned < selected.size();
    // The summary covers every matched note, not only the returned ones. Its three keys are
    // omitted when nothing matched. The start values 127 and 0 are immediately replaced by the
    // first note's pitch.
    if (!selected.empty()) {
        int low = 127;
        int high = 0;
        std::int64_t lastEnd = 0;
        for (const std::size_t i : selected) {
            const NoteRecord& note = clip->notes[i];
            low = std::min(low, note.pitch);
            high = std::max(high, note.pitch);
            lastEnd = std::max(lastEnd, saturatingAdd(note.startSample, note.lengthSamples));
        }
        reply["pitchLow"] = low;
        reply["pitchHigh"] = high;
        reply["lastNoteEndSample"] = lastEnd;
    }
    json notes = json::array();
    // Notes come out in the order selectNotes produced, cut after the first `returned` of them.
    for (std::size_t k = 0; k < returned; ++k)
        notes.push_back(noteJson(clip->notes[selected[k]]));
    reply["notes"] = std::move(notes);
    return true;
}

bool addCc(CommandContext& ctx) {
    ClipRecord* clip = midiClipOf(ctx, "addCc");
    if (clip == nullptr)
        return false;
    // These accept any JSON number, not only integers. After the saturating conversions, time is
    // floored at 0, and controller and value are clamped to 0-127.
    const json* time = ctx.params.number("timeSamples");
    const json* controller = ctx.params.number("controller");
    const json* value = ctx.params.number("value");
    if (time == nullptr || controller == nullptr || value == nullptr)
        return ctx.fail(errors::kBadParams, midi_msg::kAddCcRequires);
    ctx.recordUndo();
    CcRecord cc;
    cc.id = ctx.newId("cc");
    cc.timeSamples = std::max<std::int64_t>(0, bridge::saturatingPosition(*time));
    cc.controller = static_cast<int>(std::clamp<std::int64_t>(bridge::saturatingInt64(*controller), 0, 127));
    cc.value = static_cast<int>(std::clamp<std::int64_t>(bridge::saturatingInt64(*value), 0, 127));
    ctx.reply["ccId"] = cc.id;
    clip->ccs.push_back(std::move(cc));
    // Keeps the events in time order. std::sort is not stable, so events at the same time may
    // reorder among themselves.
    std::sort(clip->ccs.begin(), clip->ccs.end(),
              [](const CcRecord& a, const CcRecord& b) { return a.timeSamples < b.timeSamples; });
    return true;
}

bool removeCc(CommandContext& ctx) {
    ClipRecord* clip = midiClipOf(ctx, "removeCc");
    if (clip == nullptr)
        return false;
    const json* ccId = ctx.params.string("ccId");
    if (ccId == nullptr)
        return ctx.fail(errors::kBadParams, midi_msg::kRemoveCcRequires);
    // The first event with the id is the one removed.
    const auto it = std::find_if(clip->ccs.begin(), clip->ccs.end(),
                                 [&](const CcRecord& cc) { return cc.id == ccId->get_ref<const std::string&>(); });
    if (it == clip->ccs.end())
        return ctx.fail(errors::kUnknownId, midi_msg::kUnknownCcPrefix + ccId->get<std::string>());
    ctx.recordUndo();
    clip->ccs.erase(it);
    return true;
}

} // namespace quenlar::engine
