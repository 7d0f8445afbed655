/*
 * Checks the note arrays that requests send and appends them to a clip. validateNoteArray must
 * accept an array before appendNotes reads it, because appendNotes reads startSample,
 * lengthSamples and pitch without checking that they exist. Each appended note gets a fresh id
 * from the command services and clamped values, and the clip grows to cover the latest note end.
 */
#include "engine/operations/NoteArrays.h"

#include "bridge/JsonNumbers.h"
#include "engine/model/SaturatingArithmetic.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenlar::engine {
namespace {

// Used for pitch: the integer goes through the bridge's saturating conversion, then is clamped to
// [lo, hi], so 200 becomes 127 and -5 becomes 0.
std::int64_t clampedInteger(const json& value, std::int64_t lo, std::int64_t hi) {
    return std::clamp(bridge::saturatingInt64(value), lo, hi);
}

} // namespace

std::string validateNoteArray(const json& notes, const std::string& name) {
    if (!notes.is_array() || notes.empty())
        return name + " requires a non-empty notes array.";
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const json& note = notes[i];
        // Only JSON integers pass, so 1.5 or "60" fails. The refusal names the first failing
        // index.
        const bool ok = note.is_object() && note.contains("startSample") && note["startSample"].is_number_integer() &&
                        note.contains("lengthSamples") && note["lengthSamples"].is_number_integer() &&
                        note.contains("pitch") && note["pitch"].is_number_integer();
        if (!ok)
            return name + " note " + std::to_string(i) + " requires startSample, lengthSamples, pitch.";
    }
    return {};
}

json appendNotes(ClipRecord& clip, const json& notes, CommandServices& services) {
    json ids = json::array();
    // Starts from the current length, so the clip never shrinks; a note ending before it leaves
    // the length unchanged.
    std::int64_t latestEnd = clip.lengthSamples;
    for (const json& n : notes) {
        NoteRecord note;
        note.id = services.newId("note");
        // A negative start becomes 0, and a length below 1 becomes 1, so every note has a positive
        // length.
        note.startSample = std::max<std::int64_t>(0, bridge::saturatingPosition(n["startSample"]));
        note.lengthSamples = std::max<std::int64_t>(1, bridge::saturatingPosition(n["lengthSamples"]));
        note.pitch = static_cast<int>(clampedInteger(n["pitch"], 0, 127));
        note.velocity = 100;
        // Velocity is optional and may be any JSON number. It is truncated, then clamped to
        // 1..127, so 0.9 becomes 1 and 300 becomes 127; when it is missing or not a number, it
        // stays 100.
        if (const auto v = n.find("velocity"); v != n.end() && v->is_number()) {
            const double velocity = v->get<double>();
            note.velocity = static_cast<int>(std::clamp(std::trunc(velocity), 1.0, 127.0));
        }
        // The note's end is its start plus its length; for example, start 48000 with length 24000
        // ends at 72000.
        latestEnd = std::max(latestEnd, clampPosition(saturatingAdd(note.startSample, note.lengthSamples)));
        ids.push_back(note.id);
        clip.notes.push_back(std::move(note));
    }
    clip.lengthSamples = latestEnd;
    return ids;
}

} // namespace quenlar::engine
