/*
 * Project-wide settings edits on ctx.session: tempo and time signature, the tempo map, frame rate,
 * start timecode, descriptive metadata and the attached video. Each edit reads and checks every
 * value, then calls ctx.recordUndo(), then writes, so a refusal changes nothing. The tempo map is
 * kept sorted by sample, with a base point at sample 0 whose bpm is mirrored in session.bpm. Edits
 * that change tempo end by calling ctx.services.tempoChanged().
 */
#include "engine/edit/ProjectSettingsEdits.h"

#include "bridge/ErrorCodes.h"
#include "engine/edit/EditMessages.h"
#include "engine/model/RecordLimits.h"
#include "engine/model/SaturatingArithmetic.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quenlar::engine {
namespace {

namespace msg = edit_msg;

// Only these time-signature denominators are accepted. Frame rates must match one of the listed
// strings exactly, so "29.97df" and "29.97" are different choices.
constexpr std::array<int, 5> kSigDenominators = {1, 2, 4, 8, 16};
constexpr std::size_t kMaxTempoPoints = 64;
constexpr std::array<std::string_view, 8> kFrameRates = {"23.976", "24",    "25",      "29.97df",
                                                         "29.97",  "30",    "59.94df", "60"};
constexpr std::size_t kMaxGenreMoodBytes = 120;
constexpr std::size_t kMaxNotesBytes = 2000;
constexpr std::size_t kMaxTagBytes = 40;
constexpr std::size_t kMaxTags = 16;


// Leading and trailing spaces, tabs, line feeds and carriage returns removed.
std::string trimmed(const std::string& text) {
    constexpr const char* kBlank = " \t\n\r";
    const std::size_t first = text.find_first_not_of(kBlank);
    if (first == std::string::npos)
        return {};
    // For "  rock \n", first is 2 and the last non-blank is at 5, so the substring of length 4 is
    // "rock". An all-blank or empty string gives "".
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The tempo point at exactly `sample`; end() when there is none.
std::vector<TempoPoint>::iterator tempoPointAt(Session& session, std::int64_t sample) {
    // An exact match only, by linear search; the map holds at most kMaxTempoPoints entries.
    return std::find_if(session.tempoMap.begin(), session.tempoMap.end(),
                        [&](const TempoPoint& point) { return point.sample == sample; });
}

} // namespace

bool setTempo(CommandContext& ctx) {
    // Each counts when present with its type; a mistyped one is ignored when another counts.
    const json* bpm = ctx.params.number("bpm");
    // Values not given are taken from the session, and the result is checked as a whole. A request
    // with only sigNumerator 7 keeps the current bpm and denominator. A denominator of 3, or a
    // numerator above kMaxSigNumerator, is refused.
    const auto numerator = ctx.params.saturatedInt64("sigNumerator");
    const auto denominator = ctx.params.saturatedInt64("sigDenominator");
    if (bpm == nullptr && !numerator && !denominator)
        return ctx.fail(errors::kBadParams, msg::kSetTempoRequires);

    Session& session = ctx.session;
    const double newBpm = bpm != nullptr ? bpm->get<double>() : session.bpm;
    const std::int64_t newNumerator = numerator.value_or(session.sigNumerator);
    const std::int64_t newDenominator = denominator.value_or(session.sigDenominator);
    if (!bpmInRange(newBpm) || newNumerator < 1 || newNumerator > kMaxSigNumerator ||
        std::find(kSigDenominators.begin(), kSigDenominators.end(), newDenominator) == kSigDenominators.end())
        return ctx.fail(errors::kForbidden, msg::kTempoRange);

    ctx.recordUndo();
    session.bpm = newBpm;
    // setTempo relies on the map always holding the base point first. removeTempoPoint refuses to
    // remove sample 0, which keeps it there.
    session.tempoMap.front().bpm = newBpm; // the base point at sample 0
    session.sigNumerator = static_cast<int>(newNumerator);
    session.sigDenominator = static_cast<int>(newDenominator);
    ctx.services.tempoChanged();
    return true;
}

bool setTempoPoint(CommandContext& ctx) {
    const auto sample = ctx.params.saturatedInt64("sample");
    const json* bpm = ctx.params.number("bpm");
    // A negative sample is a bad request. A too-large one is clamped below, so two requests past
    // the range land on the same point.
    if (!sample || *sample < 0 || bpm == nullptr)
        return ctx.fail(errors::kBadParams, msg::kSetTempoPointRequires);
    const double newBpm = bpm->get<double>();
    if (!bpmInRange(newBpm))
        return ctx.fail(errors::kForbidden, msg::kTempoPointRange);
    Session& session = ctx.session;
    // Full means full, also for a point that would only change its tempo.
    if (session.tempoMap.size() >= kMaxTempoPoints)
        return ctx.fail(errors::kForbidden, msg::kTempoMapFull);
    // Held to the position range, as a project file is read.
    const std::int64_t at = clampPosition(*sample);
    session.tempoMap.reserve(session.tempoMap.size() + 1); // so the insert below cannot fail

    ctx.recordUndo();
    // An existing point at that sample has only its tempo replaced. Otherwise upper_bound finds
    // the first point after `at`, and inserting before it keeps the map sorted.
    if (const auto point = tempoPointAt(session, at); point != session.tempoMap.end()) {
        point->bpm = newBpm;
    } else {
        const auto after = std::upper_bound(session.tempoMap.begin(), session.tempoMap.end(), at,
                                            [](std::int64_t s, const TempoPoint& point) { return s < point.sample; });
        session.tempoMap.insert(after, TempoPoint{at, newBpm});
    }
    // A change at sample 0 also updates session.bpm, keeping it equal to the base point's tempo.
    if (at == 0)
        session.bpm = newBpm;
    ctx.services.tempoChanged();
    return true;
}

bool removeTempoPoint(CommandContext& ctx) {
    const json* sample = ctx.params.integer("sample");
    if (sample == nullptr)
        return ctx.fail(errors::kBadParams, msg::kRemoveTempoPointRequires);
    // The sample is saturated, not clamped, so only an exact match removes a point. The message
    // quotes the request's own JSON text.
    const std::int64_t at = bridge::saturatingInt64(*sample);
    if (at == 0)
        return ctx.fail(errors::kForbidden, msg::kBaseTempoStays);
    Session& session = ctx.session;
    const auto point = tempoPointAt(session, at);
    if (point == session.tempoMap.end())
        return ctx.fail(errors::kUnknownId, msg::kNoTempoPointPrefix + sample->dump() + ".");

    ctx.recordUndo();
    session.tempoMap.erase(point);
    ctx.services.tempoChanged();
    return true;
}

bool setFrameRate(CommandContext& ctx) {
    const json* frameRate = ctx.params.string("frameRate");
    if (frameRate == nullptr)
        return ctx.fail(errors::kBadParams, msg::kSetFrameRateRequires);
    const std::string& rate = frameRate->get_ref<const std::string&>();
    if (std::find(kFrameRates.begin(), kFrameRates.end(), rate) == kFrameRates.end())
        return ctx.fail(errors::kForbidden, msg::kUnknownFrameRatePrefix + rate);
    ctx.recordUndo();
    ctx.session.frameRate = rate;
    return true;
}

bool setStartTimecode(CommandContext& ctx) {
    const auto frame = ctx.params.saturatedInt64("frame");
    if (!frame || *frame < 0)
        return ctx.fail(errors::kBadParams, msg::kSetStartTimecodeRequires);
    ctx.recordUndo();
    // Negative frames are refused and large ones are clamped to the position range.
    ctx.session.startTimecodeFrame = clampPosition(*frame);
    return true;
}

bool setMetadata(CommandContext& ctx) {
    const json* genre = ctx.params.string("genre");
    const json* mood = ctx.params.string("mood");
    const json* notes = ctx.params.string("notes");
    const json* tags = ctx.params.array("tags");
    if (genre == nullptr && mood == nullptr && notes == nullptr && tags == nullptr)
        return ctx.fail(errors::kBadParams, msg::kSetMetadataRequires);

    Session& session = ctx.session;
    // Genre and mood are trimmed before their length check, while notes are kept as given. Fields
    // not in the request keep their session values.
    std::string newGenre = genre != nullptr ? trimmed(genre->get_ref<const std::string&>()) : session.genre;
    std::string newMood = mood != nullptr ? trimmed(mood->get_ref<const std::string&>()) : session.mood;
    std::string newNotes = notes != nullptr ? notes->get<std::string>() : session.notes;
    if (newGenre.size() > kMaxGenreMoodBytes || newMood.size() > kMaxGenreMoodBytes)
        return ctx.fail(errors::kForbidden, msg::kGenreMoodLength);
    if (newNotes.size() > kMaxNotesBytes)
        return ctx.fail(errors::kForbidden, msg::kNotesLength);

    std::vector<std::string> newTags = session.tags;
    if (tags != nullptr) {
        newTags.clear();
        // Given tags replace the whole list. Each is trimmed, and blank ones are dropped before
        // the count check, so [" rock ", "", "jazz"] stores two tags. A non-string entry refuses
        // the whole edit.
        for (const json& tag : *tags) {
            if (!tag.is_string())
                return ctx.fail(errors::kForbidden, msg::kTagsNotStrings);
            std::string text = trimmed(tag.get_ref<const std::string&>());
            if (text.empty())
                continue;
            if (text.size() > kMaxTagBytes)
                return ctx.fail(errors::kForbidden, msg::kTagLength);
            newTags.push_back(std::move(text));
        }
        if (newTags.size() > kMaxTags)
            return ctx.fail(errors::kForbidden, msg::kTooManyTags);
    }

    ctx.recordUndo();
    session.genre = std::move(newGenre);
    session.mood = std::move(newMood);
    session.notes = std::move(newNotes);
    session.tags = std::move(newTags);
    return true;
}

bool setVideo(CommandContext& ctx) {
    const json* path = ctx.params.string("path");
    if (path == nullptr)
        return ctx.fail(errors::kBadParams, msg::kSetVideoRequires);
    Session& session = ctx.session;
    std::int64_t start = session.videoStartSample;
    // A present startSample that is not a usable non-negative integer is refused. Without one, the
    // previous start is kept.
    if (ctx.params.has("startSample")) {
        const auto value = ctx.params.saturatedInt64("startSample");
        if (!value || *value < 0)
            return ctx.fail(errors::kForbidden, msg::kVideoStart);
        start = clampPosition(*value);
    }
    const std::string& videoPath = path->get_ref<const std::string&>();
    ctx.recordUndo(videoPath.empty() ? "Detach video" : "Attach video");
    session.videoPath = videoPath;
    // An empty path detaches the video and resets its start to 0, whatever start was given.
    session.videoStartSample = videoPath.empty() ? 0 : start;
    return true;
}

} // namespace quenlar::engine
