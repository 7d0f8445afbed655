/*
 * Rewrites the pitches, timing, lengths and velocities of the notes in one MIDI clip.
 * transformNotes finds the clip, takes the note selection from selectNotes, looks the op name up
 * in kOps, and hands the selected indices to one of six operations. Each operation reads its own
 * parameters, refuses before ctx.recordUndo if one is unusable, and then edits in place;
 * afterwards transformNotes recomputes the clip length. arpeggiate instead replaces the selected
 * notes with new ones, planning every chord first so its limits are checked before anything
 * changes. quantizeClip is a separate command that pulls every note start in the clip toward a
 * grid. humanize and random arpeggios draw from an MT19937 seeded per call, so the same seed and
 * input give the same result.
 */
#include "engine/midi/NoteTransforms.h"

#include "bridge/ErrorCodes.h"
#include "engine/midi/MidiMessages.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/operations/MidiClipAccess.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace quenlar::engine {
namespace {

constexpr const char* kTransform = "transformNotes";
// Used when "seed" is absent, so calls that omit it repeat their jitter exactly.
constexpr std::uint32_t kDefaultSeed = 1903062049u; // "qnl!" read big-endian

// Each entry lists a scale's pitch classes as ascending semitones above the root. The trailing
// count tells snapToScale how many of those intervals to read.
constexpr ScaleEntry kScales[] = {
    {"chromatic", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12},
    {"major", {0, 2, 4, 5, 7, 9, 11}, 7},
    {"minor", {0, 2, 3, 5, 7, 8, 10}, 7},
    {"harmonicMinor", {0, 2, 3, 5, 7, 8, 11}, 7},
    {"melodicMinor", {0, 2, 3, 5, 7, 9, 11}, 7},
    {"dorian", {0, 2, 3, 5, 7, 9, 10}, 7},
    {"phrygian", {0, 1, 3, 5, 7, 8, 10}, 7},
    {"lydian", {0, 2, 4, 6, 7, 9, 11}, 7},
    {"mixolydian", {0, 2, 4, 5, 7, 9, 10}, 7},
    {"locrian", {0, 1, 3, 5, 6, 8, 10}, 7},
    {"pentatonicMajor", {0, 2, 4, 7, 9}, 5},
    {"pentatonicMinor", {0, 3, 5, 7, 10}, 5},
    {"blues", {0, 3, 5, 6, 7, 10}, 6},
};

int clampInt(std::int64_t v, int lo, int hi) { return static_cast<int>(std::clamp<std::int64_t>(v, lo, hi)); }

// Unlike %, the result is never negative for a positive m. For example, floorMod(-1, 12) is 11,
// where -1 % 12 is -1.
std::int64_t floorMod(std::int64_t a, std::int64_t m) {
    const std::int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// The generator of one call: MT19937 seeded with the low 32 bits of `seed`.
std::optional<std::mt19937> seededRng(CommandContext& ctx) {
    const auto seed = optionalInteger(ctx, kTransform, "seed", kDefaultSeed);
    if (!seed)
        return std::nullopt;
    // The seed is taken modulo 2^32, so a negative seed still works: -1 gives 4294967295.
    return std::mt19937(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*seed)));
}

// Selected indices ordered by start, equal starts keeping selection order.
std::vector<std::size_t> byStart(const ClipRecord& clip, std::vector<std::size_t> selected) {
    std::stable_sort(selected.begin(), selected.end(), [&](std::size_t a, std::size_t b) {
        return clip.notes[a].startSample < clip.notes[b].startSample;
    });
    return selected;
}

bool transpose(CommandContext& ctx, ClipRecord& clip, const std::vector<std::size_t>& selected) {
    const auto semitones = optionalInteger(ctx, kTransform, "semitones", 0);
    if (!semitones)
        return false;
    ctx.recordUndo();
    for (const std::size_t i : selected)
        clip.notes[i].pitch = clampInt(saturatingAdd(clip.notes[i].pitch, *semitones), 0, 127);
    return true;
}

bool scale(CommandContext& ctx, ClipRecord& clip, const std::vector<std::size_t>& selected) {
    std::string name = "major";
    if (const json* value = ctx.params.find("scale")) {
        if (!value->is_string())
            return ctx.fail(errors::kBadParams, midi_msg::kScaleRequires);
        name = value->get<std::string>();
    }
    const ScaleEntry* entry = findScale(name);
    if (entry == nullptr)
        return ctx.fail(errors::kBadParams, midi_msg::kUnknownScalePrefix + name);
    int root = 0;
    // A string root must be one of kPitchClassNames, and its index is the pitch class. Anything
    // else, including an absent root, goes through optionalInteger with default 0 and is wrapped
    // into 0-11: -1 gives 11 and 14 gives 2.
    if (const json* value = ctx.params.find("root"); value != nullptr && value->is_string()) {
        const std::string& text = value->get_ref<const std::string&>();
        const auto it = std::find(std::begin(kPitchClassNames), std::end(kPitchClassNames), text);
        if (it == std::end(kPitchClassNames))
            return ctx.fail(errors::kBadParams, midi_msg::kRootValuesPrefix + text);
        root = static_cast<int>(it - std::begin(kPitchClassNames));
    } else {
        const auto number = optionalInteger(ctx, kTransform, "root", 0);
        if (!number)
            return false;
        root = static_cast<int>(floorMod(*number, 12));
    }
    ctx.recordUndo();
    for (const std::size_t i : selected)
        clip.notes[i].pitch = snapToScale(clip.notes[i].pitch, root, *entry);
    return true;
}

bool humanize(CommandContext& ctx, ClipRecord& clip, const std::vector<std::size_t>& selected) {
    auto rng = seededRng(ctx);
    if (!rng)
        return false;
    const auto timing = optionalInteger(ctx, kTransform, "timingSamples", 0);
    if (!timing)
        return false;
    const auto velocityAmount = optionalNumber(ctx, kTransform, "velocityAmount", 0.0);
    if (!velocityAmount)
        return false;
    const double v = *velocityAmount;
    // velocityAmount is clamped to 0-127 and truncated, so 10.7 jitters by up to ±10. Below 1, no
    // velocity draw happens at all.
    const std::int64_t amount = static_cast<std::int64_t>(std::clamp(v, 0.0, 127.0));
    ctx.recordUndo();
    for (const std::size_t i : selected) {
        NoteRecord& note = clip.notes[i];
        // Draws are made per note in order, timing first and then velocity. Turning velocity
        // jitter on therefore shifts the timing offsets of later notes under the same seed.
        if (*timing >= 1)
            note.startSample =
                std::max<std::int64_t>(0, clampPosition(saturatingAdd(note.startSample, seededJitter(*rng, *timing))));
        if (v >= 1.0)
            note.velocity = clampInt(note.velocity + seededJitter(*rng, amount), 1, 127);
    }
    return true;
}

bool velocity(CommandContext& ctx, ClipRecord& clip, const std::vector<std::size_t>& selected) {
    std::string mode = "scale";
    if (const json* value = ctx.params.find("mode")) {
        if (!value->is_string())
            return ctx.fail(errors::kBadParams, midi_msg::kModeRequires);
        mode = value->get<std::string>();
    }
    // Only "set" and "ramp" have their own branches. Any other mode string, including the default
    // "scale", falls through to the factor branch.
    if (mode == "set") {
        const auto value = optionalNumber(ctx, kTransform, "value", 100.0);
        if (!value)
            return false;
        // The value is truncated before clamping, so 99.9 sets 99 and 0.5 sets 1.
        const int v = static_cast<int>(std::clamp(std::trunc(*value), 1.0, 127.0));
        ctx.recordUndo();
        for (const std::size_t i : selected)
            clip.notes[i].velocity = v;
        return true;
    }
    if (mode == "ramp") {
        const auto fromParam = optionalNumber(ctx, kTransform, "from", 40.0);
        if (!fromParam)
            return false;
        const auto toParam = optionalNumber(ctx, kTransform, "to", 120.0);
        if (!toParam)
            return false;
        const double from = std::clamp(*fromParam, 1.0, 127.0);
        const double to = std::clamp(*toParam, 1.0, 127.0);
        ctx.recordUndo();
        const std::vector<std::size_t> ordered = byStart(clip, selected);
        const std::size_t n = ordered.size();
        for (std::size_t k = 0; k < n; ++k) {
            // Spreads evenly by position in start order. From 40 to 120 over five notes gives 40,
            // 60, 80, 100, 120; a single note gets `to`.
            const double t = n >= 2 ? static_cast<double>(k) / static_cast<double>(n - 1) : 1.0;
            clip.notes[ordered[k]].velocity = clampInt(roundedInt64(std::fma(to - from, t, from)), 1, 127);
        }
        return true;
    }
    const auto factorParam = optionalNumber(ctx, kTransform, "factor", 1.0);
    if (!factorParam)
        return false;
    // A negative factor becomes 0, which the clamp then lifts to velocity 1. Factor 1.5 on
    // velocity 100 gives 150, stored as 127.
    const double factor = std::max(0.0, *factorParam);
    ctx.recordUndo();
    for (const std::size_t i : selected)
        clip.notes[i].velocity = clampInt(roundedInt64(factor * clip.notes[i].velocity), 1, 127);
    return true;
}

bool legato(CommandContext& ctx, ClipRecord& clip, const std::vector<std::size_t>& selected) {
    const auto gapParam = optionalInteger(ctx, kTransform, "gapSamples", 0);
    if (!gapParam)
        return false;
    bool perPitch = false;
    if (const json* value = ctx.params.find("perPitch")) {
        if (!value->is_boolean())
            return ctx.fail(errors::kBadParams, midi_msg::kPerPitchRequires);
        perPitch = value->get<bool>();
    }
    const std::int64_t gap = std::max<std::int64_t>(0, *gapParam);
    ctx.recordUndo();
    const std::vector<std::size_t> ordered = byStart(clip, selected);
    // Each note is stretched to the next selected note that starts strictly later, or the next
    // with the same pitch when perPitch is set. Notes sharing a start are skipped. For example,
    // starts 0 and 480 with gap 10 make the first note 470 long. A note with no later match keeps
    // its length.
    for (std::size_t k = 0; k < ordered.size(); ++k) {
        NoteRecord& note = clip.notes[ordered[k]];
        for (std::size_t j = k + 1; j < ordered.size(); ++j) {
            const NoteRecord& next = clip.notes[ordered[j]];
            if (next.startSample <= note.startSample || (perPitch && next.pitch != note.pitch))
                continue;
            const std::int64_t end = saturatingSub(next.startSample, gap);
            // If the gap is wider than the space, for example a next note 10 later with gap 20,
            // the length bottoms out at 1.
            note.lengthSamples = std::max<std::int64_t>(1, clampPosition(saturatingSub(end, note.startSample)));
            break;
        }
    }
    return true;
}

// One chord of an arpeggio: where it starts, how many steps it plays, its
// pitch list after the pattern and its notes' velocities in pitch order.
struct Chord {
    std::int64_t start = 0;
    std::int64_t steps = 1;
    std::vector<int> pitches;
    std::vector<int> velocities;
};

// The chord whose first note is ordered[first] (notes in start, then pitch
// order): every note starting within `window` of it, its pitches after the
// octaves and the pattern, and the steps of `rate` it lasts. `first` moves past it.
Chord chordAt(const ClipRecord& clip, const std::vector<std::size_t>& ordered, std::size_t& first,
              std::int64_t window, std::int64_t rate, int octaves, const std::string& pattern) {
    Chord chord;
    chord.start = clip.notes[ordered[first]].startSample;
    std::int64_t end = chord.start;
    std::vector<const NoteRecord*> members;
    std::size_t next = first;
    // Membership is measured from the chord's first note, not chained note to note. With window
    // 48, notes at 0, 40 and 80 give a chord of 0 and 40, and 80 starts the next chord.
    while (next < ordered.size() && clip.notes[ordered[next]].startSample - chord.start <= window) {
        const NoteRecord& note = clip.notes[ordered[next]];
        members.push_back(&note);
        end = std::max(end, saturatingAdd(note.startSample, note.lengthSamples));
        ++next;
    }
    first = next;
    // Pitch order sets both the pitch list and the velocity list. std::sort is not stable, so
    // notes of equal pitch may swap their velocities' positions.
    std::sort(members.begin(), members.end(), [](const NoteRecord* a, const NoteRecord* b) { return a->pitch < b->pitch; });
    for (const NoteRecord* m : members) {
        chord.pitches.push_back(m->pitch);
        chord.velocities.push_back(m->velocity);
    }
    const std::size_t chordSize = chord.pitches.size();
    // Copies the chord up by whole octaves, capped at 127. Octaves 2 on C-E-G (60, 64, 67) gives
    // 60, 64, 67, 72, 76, 79.
    for (int octave = 1; octave < octaves; ++octave)
        for (std::size_t k = 0; k < chordSize; ++k)
            chord.pitches.push_back(std::min(127, chord.pitches[k] + 12 * octave));
    if (pattern == "down") {
        std::reverse(chord.pitches.begin(), chord.pitches.end());
    } else if (pattern == "upDown" && chord.pitches.size() > 1) {
        // Appends the interior back down without repeating either end, so cycling does not double
        // a pitch: 60, 64, 67 becomes 60, 64, 67, 64.
        for (std::size_t k = chord.pitches.size() - 1; k-- > 1;)
            chord.pitches.push_back(chord.pitches[k]);
    }
    // The chord lasts as many whole rate steps as its longest note spans, with at least one. With
    // rate 480, notes reaching 980 past the start give 2 steps, and a 200-long chord gives 1.
    chord.steps = std::max<std::int64_t>(1, std::max(rate, saturatingSub(end, chord.start)) / rate);
    return chord;
}

// The clip's selected notes give way to `made`, which go at the end in order;
// their ids are the reply's "noteIds".
void replaceSelected(CommandContext& ctx, ClipRecord& clip, const std::vector<std::size_t>& selected,
                     std::vector<NoteRecord>& made) {
    eraseNotes(clip, selected);
    json ids = json::array();
    for (NoteRecord& note : made) {
        ids.push_back(note.id);
        clip.notes.push_back(std::move(note));
    }
    ctx.reply["noteIds"] = std::move(ids);
}

bool arpeggiate(CommandContext& ctx, ClipRecord& clip, const std::vector<std::size_t>& selected) {
    const json* rateParam = ctx.params.integer("rateSamples");
    const std::int64_t rate = rateParam != nullptr ? bridge::saturatingInt64(*rateParam) : 0;
    if (rate <= 0)
        return ctx.fail(errors::kBadParams, midi_msg::kArpeggiateRateRequires);
    std::string pattern = "up";
    if (const json* value = ctx.params.find("pattern")) {
        if (!value->is_string())
            return ctx.fail(errors::kBadParams, midi_msg::kPatternRequires);
        pattern = value->get<std::string>();
    }
    const auto gateParam = optionalNumber(ctx, kTransform, "gate", 0.9);
    if (!gateParam)
        return false;
    const auto octavesParam = optionalInteger(ctx, kTransform, "octaves", 1);
    if (!octavesParam)
        return false;
    auto rng = seededRng(ctx);
    if (!rng)
        return false;

    const double gate = std::clamp(*gateParam, 0.05, 4.0);
    const int octaves = clampInt(*octavesParam, 1, 4);
    // The chord window is a tenth of the rate, at least 1, so rate 480 gives 48. Each made note
    // lasts gate times rate: 0.9 and 480 give 432.
    const std::int64_t window = std::max<std::int64_t>(1, rate / 10);
    const std::int64_t noteLength =
        std::max<std::int64_t>(1, clampPosition(roundedInt64(gate * static_cast<double>(rate))));

    std::vector<std::size_t> ordered = selected;
    std::stable_sort(ordered.begin(), ordered.end(), [&](std::size_t a, std::size_t b) {
        const NoteRecord& x = clip.notes[a];
        const NoteRecord& y = clip.notes[b];
        // Sorting by start and then pitch makes each chord's first note the lowest of its earliest
        // start.
        return x.startSample != y.startSample ? x.startSample < y.startSample : x.pitch < y.pitch;
    });

    // Plan every chord first, so a call that would make too many notes changes nothing.
    std::vector<Chord> chords;
    std::int64_t total = 0;
    for (std::size_t first = 0; first < ordered.size();) {
        Chord chord = chordAt(clip, ordered, first, window, rate, octaves, pattern);
        // The running total saturates, so the limit check still holds for huge step counts.
        total = saturatingAdd(total, chord.steps);
        if (total > kMaxArpeggioNotes)
            return ctx.fail(errors::kForbidden, midi_msg::kArpeggioLimitPrefix +
                                                    std::to_string(kMaxArpeggioNotes) + midi_msg::kNotesSuffix);
        // The chord's last step starts (steps - 1) x rate after it, no further
        // than its longest note reaches; that may lie past the position range.
        if (!withinPositionRange(saturatingAdd(chord.start, (chord.steps - 1) * rate)))
            return ctx.fail(errors::kForbidden, midi_msg::kArpeggioPastPositionRange);
        chords.push_back(std::move(chord));
    }

    // The arpeggio replaces the selected notes; the clip keeps the rest.
    if (!admitNotes(ctx, "arpeggiate", clip.notes.size() - selected.size(), static_cast<std::size_t>(total)))
        return false;

    ctx.recordUndo();
    std::vector<NoteRecord> made;
    made.reserve(static_cast<std::size_t>(total));
    for (const Chord& chord : chords) {
        const std::size_t listSize = chord.pitches.size();
        for (std::int64_t k = 0; k < chord.steps; ++k) {
            // Up, down and upDown cycle through the pitch list by step, so four steps over 60, 64,
            // 67 play 60, 64, 67, 60. The "random" pattern picks each step's pitch by a fresh draw
            // modulo the list size, and any other pattern string is treated as "up".
            const std::uint64_t j = pattern == "random" ? (*rng)() : static_cast<std::uint64_t>(k);
            NoteRecord note;
            note.id = ctx.newId("note");
            note.startSample = saturatingAdd(chord.start, k * rate);
            note.lengthSamples = noteLength;
            note.pitch = chord.pitches[j % listSize];
            // Velocities cycle by step over the chord's members in pitch order, whatever pitch the
            // step plays.
            note.velocity = chord.velocities[static_cast<std::size_t>(k) % chord.velocities.size()];
            made.push_back(std::move(note));
        }
    }
    replaceSelected(ctx, clip, selected, made);
    return true;
}

using TransformFn = bool (*)(CommandContext&, ClipRecord&, const std::vector<std::size_t>&);

struct TransformOp {
    const char* name;
    TransformFn run;
};

// The name looked up by transformNotes must equal one of these strings exactly.
constexpr TransformOp kOps[] = {
    {"transpose", transpose}, {"scale", scale},   {"humanize", humanize},
    {"velocity", velocity},   {"legato", legato}, {"arpeggiate", arpeggiate},
};

} // namespace

const ScaleEntry* findScale(const std::string& name) {
    for (const ScaleEntry& entry : kScales)
        if (name == entry.name)
            return &entry;
    return nullptr;
}

// Snaps to the nearest scale degree within the same octave, or to the root above. Each interval is
// also tried 12 higher, so a pitch just under the root can reach it. Ties go to the lower
// candidate. In C major, 61 becomes 60. In C major pentatonic, 71 (relative 11) picks 12 and
// becomes 72.
int snapToScale(int pitch, int root, const ScaleEntry& scale) {
    const int pc = static_cast<int>(floorMod(pitch, 12));
    const int rel = static_cast<int>(floorMod(pc - root, 12));
    int best = scale.intervals[0];
    int bestDistance = 128;
    const auto consider = [&](int candidate) {
        const int distance = std::abs(candidate - rel);
        if (distance < bestDistance || (distance == bestDistance && candidate < best)) {
            best = candidate;
            bestDistance = distance;
        }
    };
    for (int k = 0; k < scale.count; ++k) {
        consider(scale.intervals[k]);
        consider(scale.intervals[k] + 12);
    }
    return std::clamp(pitch - rel + best, 0, 127);
}

// Returns a value from -amount to amount inclusive. For amount 3, span 7 maps a draw's remainder
// 0..6 to -3..3. An amount of 0 always gives 0 but still consumes a draw.
std::int64_t seededJitter(std::mt19937& rng, std::int64_t amount) {
    const std::uint64_t x = rng();
    const std::uint64_t span = 2 * static_cast<std::uint64_t>(amount) + 1;
    return static_cast<std::int64_t>(x % span - static_cast<std::uint64_t>(amount));
}

std::int64_t quantizedStart(std::int64_t start, std::int64_t grid, double strength, std::int64_t clipLength) {
    const std::int64_t half = grid / 2;
    // delta is the signed distance to the nearest grid line, with halfway cases going up. With
    // grid 480: start 250 gives delta 230, start 200 gives -200, and start 240 gives 240.
    const std::int64_t delta = half - floorMod(saturatingAdd(start, half), grid);
    const std::int64_t moved =
        roundedInt64(std::fma(static_cast<double>(delta), strength, static_cast<double>(start)));
    // The move is scaled by strength, so 250 at strength 0.5 lands at 365. The result is then kept
    // inside the clip, from 0 to length - 1.
    return std::clamp<std::int64_t>(moved, 0, std::max<std::int64_t>(0, clipLength - 1));
}

bool quantizeClip(CommandContext& ctx) {
    ClipRecord* clip = midiClipOf(ctx, "quantizeClip");
    if (clip == nullptr)
        return false;
    const json* gridParam = ctx.params.integer("gridSamples");
    const std::int64_t grid = gridParam != nullptr ? bridge::saturatingInt64(*gridParam) : 0;
    if (grid <= 0)
        return ctx.fail(errors::kBadParams, midi_msg::kQuantizeRequires);
    const auto strength = optionalNumber(ctx, "quantizeClip", "strength", 1.0);
    if (!strength)
        return false;
    ctx.recordUndo();
    const double s = std::clamp(*strength, 0.0, 1.0);
    const std::int64_t length = clip->lengthSamples;
    // Every note in the clip moves, not a selection, and the clip's length is left as it was.
    for (NoteRecord& note : clip->notes)
        note.startSample = quantizedStart(note.startSample, grid, s, length);
    return true;
}

bool transformNotes(CommandContext& ctx) {
    ClipRecord* clip = midiClipOf(ctx, kTransform);
    if (clip == nullptr)
        return false;
    const json* op = ctx.params.string("op");
    if (op == nullptr)
        return ctx.fail(errors::kBadParams, midi_msg::kTransformRequiresOp);
    bool ok = false;
    const std::vector<std::size_t> selected = selectNotes(ctx, kTransform, *clip, ok);
    if (!ok)
        return false;
    if (selected.empty())
        return ctx.fail(errors::kForbidden, midi_msg::kTransformMatchedNothing);
    const std::string& name = op->get_ref<const std::string&>();
    const auto it = std::find_if(std::begin(kOps), std::end(kOps), [&](const TransformOp& o) { return name == o.name; });
    if (it == std::end(kOps))
        return ctx.fail(errors::kBadParams, midi_msg::kUnknownTransformOpPrefix + name);
    // Each operation checks its keys, records the undo entry, then applies.
    if (!it->run(ctx, *clip, selected))
        return false;
    // Recomputed after every op, since transpose and velocity leave the timing alone but humanize,
    // legato and arpeggiate change starts and lengths.
    clip->lengthSamples = coveringLength(*clip);
    // This is the count of selected notes. For arpeggiate it counts the notes replaced, not the
    // ones made.
    ctx.reply["transformed"] = selected.size();
    return true;
}

} // namespace quenlar::engine
