/*
 * Checks a track-building command's parameters, fails with a bad-params or unknown-id error before
 * the session changes, and only then records an undo point and edits the session. addTrack
 * validates the name, channel count and instrument, and uses readNewTrackClip to check an optional
 * MIDI clip. It prepares any plugin instrument, calls recordUndo, and then builds the track,
 * attaching the clip through addNewTrackClip. addClip loads the audio asset before recording undo,
 * then holds the clip's positions and length to the asset and to the playback range. setTrackArmed
 * changes the track in place and makes no recordUndo call.
 */
#include "engine/edit/TrackEdits.h"

#include "bridge/ErrorCodes.h"
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"
#include "engine/edit/EditMessages.h"
#include "engine/model/AudioAsset.h"
#include "engine/model/RecordLimits.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/operations/InstrumentSetup.h"
#include "engine/operations/MidiClipAccess.h"
#include "engine/operations/NoteArrays.h"

#include <algorithm>
#include <cstdlib>

namespace quenlar::engine {
namespace {

namespace msg = edit_msg;

// The "midiClip" member of "session.addTrack", checked before anything is made.
struct NewTrackClip {
    const json* source = nullptr; // null: no clip asked for
    std::int64_t start = 0;
    std::int64_t length = 0;
};

// Returns true and leaves out untouched when there is no "midiClip" member. It fails when the
// member is not an object, when either position is missing or refused by checkedPosition, when the
// notes do not validate, or when admitNotes refuses them. out is written only after every check
// passes, so addTrack sees a non-null source only for a clip that is fully valid.
bool readNewTrackClip(CommandContext& ctx, NewTrackClip& out) {
    const json* it = ctx.params.find("midiClip");
    if (it == nullptr)
        return true;
    if (!it->is_object())
        return ctx.fail(errors::kBadParams, msg::kMidiClipRequires);
    const bridge::Params clipParams(*it);
    const auto start = clipParams.checkedPosition("timelineStartSample");
    const auto length = clipParams.checkedPosition("lengthSamples");
    if (!start || !length)
        return ctx.fail(errors::kBadParams, msg::kMidiClipRequires);
    if (const json* notes = clipParams.find("notes")) {
        const std::string problem = validateNoteArray(*notes, "addTrack midiClip");
        if (!problem.empty())
            return ctx.fail(errors::kBadParams, problem);
        // The note count is admitted here, before addTrack records undo, so a refusal leaves the
        // session and undo history untouched.
        if (!admitNotes(ctx, "addTrack midiClip", 0, notes->size()))
            return false;
    }
    // source points into ctx.params, so it is valid only while this command's params live;
    // addNewTrackClip reads the notes through it again.
    out = {it, *start, *length};
    return true;
}

// The new track's MIDI clip with its notes, and their ids in the reply.
void addNewTrackClip(CommandContext& ctx, TrackRecord& track, const NewTrackClip& asked) {
    ClipRecord clip;
    clip.id = ctx.newId("clip");
    clip.kind = "midi";
    clip.timelineStartSample = asked.start;
    // A zero or negative length becomes 1, so the clip spans at least one sample: a length of 0 or
    // -50 gives 1, and 960 stays 960.
    clip.lengthSamples = std::max<std::int64_t>(asked.length, 1);
    ctx.reply["clipId"] = clip.id;
    // These notes already passed validateNoteArray and admitNotes in readNewTrackClip. "added" is
    // the number of ids appendNotes returned.
    if (const auto notes = asked.source->find("notes"); notes != asked.source->end()) {
        json noteIds = appendNotes(clip, *notes, ctx.services);
        ctx.reply["added"] = noteIds.size();
        ctx.reply["noteIds"] = std::move(noteIds);
    }
    track.clips.push_back(std::move(clip));
}

} // namespace

// Every check that can fail comes before recordUndo, so a refused request leaves neither an undo
// entry nor a half-built track.
bool addTrack(CommandContext& ctx) {
    const bridge::Params& params = ctx.params;
    const json* nameParam = params.find("name");
    if (nameParam != nullptr && !nameParam->is_string())
        return ctx.fail(errors::kBadParams, msg::kTrackNameNotString);
    if (!ctx.namesWithinLimit({"name"}))
        return false;

    // Stereo is the default. Only an integer 1 or 2 is accepted, so a value of 3, or one int64
    // cannot read, fails the command.
    int channels = 2;
    if (params.has("channels")) {
        const auto value = params.int64("channels");
        if (!value || (*value != 1 && *value != 2))
            return ctx.fail(errors::kBadParams, msg::kTrackChannels);
        channels = static_cast<int>(*value);
    }

    std::string instrument;
    if (const json* it = params.find("instrument")) {
        if (!it->is_string())
            return ctx.fail(errors::kBadParams, msg::kInstrumentNotString);
        instrument = it->get<std::string>();
    }
    json instrumentParams = json::object();
    // instrumentParams starts as an empty object, and an absent instrument is passed as an empty
    // string; builtInInstrumentParams can fail the command here.
    if (!builtInInstrumentParams(ctx, instrument, instrumentParams))
        return false;

    NewTrackClip midiClip;
    if (!readNewTrackClip(ctx, midiClip))
        return false;

    // fitsFloat only checks that the value fits a float; clampedGain limits it when it is applied
    // below.
    if (!params.fitsFloat("gain"))
        return ctx.fail(errors::kBadParams, msg::kGainOutOfFloatRange);

    TrackRecord track;
    track.id = ctx.newId("track");

    // A plugin instrument: with background loading the first snapshot queues its
    // load and nothing is made here; without it the processor is made at once.
    std::shared_ptr<IDsp> madeInstrument;
    // The processor key track.id + ":instrument" is used again for adoptProcessor below, and the
    // two must match.
    if (!preparePluginInstrument(ctx, track.id + ":instrument", instrument, madeInstrument))
        return false;

    // Undo is recorded after the last check that can fail and before the first change to any
    // record.
    ctx.recordUndo();

    // With no name given, the track's new id serves as its name.
    track.name = nameParam != nullptr ? nameParam->get<std::string>() : track.id;
    if (const json* gain = params.number("gain"))
        track.gain = clampedGain(gain->get<double>());
    track.channels = channels;
    track.instrument = instrument;
    track.instrumentParams = std::move(instrumentParams);
    if (madeInstrument)
        ctx.services.adoptProcessor(track.id + ":instrument", std::move(madeInstrument), instrument);

    ctx.reply["trackId"] = track.id;
    if (midiClip.source != nullptr)
        addNewTrackClip(ctx, track, midiClip);
    ctx.session.tracks.push_back(std::move(track));
    return true;
}

bool addClip(CommandContext& ctx) {
    const bridge::Params& params = ctx.params;
    const json* trackId = params.string("trackId");
    const json* filePath = params.string("filePath");
    const auto timelineStart = params.int64("timelineStartSample");
    if (trackId == nullptr || filePath == nullptr || !timelineStart)
        return ctx.fail(errors::kBadParams, msg::kAddClipRequires);

    // Optional numbers: a fraction is cut off; anything else that is present is malformed.
    const auto sourceOffset = params.truncatedInt64("sourceOffsetSamples");
    const auto requestedLength = params.truncatedInt64("lengthSamples");
    // truncatedInt64 gives no value both when the member is absent and when it is malformed, so
    // has() tells the two apart.
    if ((params.has("sourceOffsetSamples") && !sourceOffset) || (params.has("lengthSamples") && !requestedLength))
        return ctx.fail(errors::kBadParams, msg::kAddClipRequires);
    if (!params.fitsFloat("gain"))
        return ctx.fail(errors::kBadParams, msg::kGainOutOfFloatRange);

    const std::string& id = trackId->get_ref<const std::string&>();
    TrackRecord* track = findTrack(ctx.session, id);
    if (track == nullptr)
        return ctx.fail(errors::kUnknownId, std::string(msg::kUnknownTrackPrefix) + id);

    const std::string& path = filePath->get_ref<const std::string&>();
    if (path.empty())
        return ctx.fail(errors::kBadParams, msg::kAddClipEmptyPath);

    std::string loadCode;
    std::string loadMessage;
    // On failure loadAsset fills loadCode and loadMessage, and these are handed unchanged to fail.
    const std::shared_ptr<const AudioAsset> asset = ctx.services.loadAsset(path, loadCode, loadMessage);
    if (!asset)
        return ctx.fail(loadCode.c_str(), loadMessage);

    ctx.recordUndo();

    ClipRecord clip;
    clip.id = ctx.newId("clip");
    clip.filePath = path;
    // Positions and the length are held to the playback range, as the project
    // reader holds them, so differences of them cannot overflow.
    clip.timelineStartSample = clampPosition(*timelineStart);
    clip.sourceOffsetSamples = clampPosition(sourceOffset.value_or(0));
    // An offset past the asset's end leaves a length of at most 0 available; the
    // clip then plays nothing.
    const std::int64_t available =
        std::clamp<std::int64_t>(asset->numFrames() - clip.sourceOffsetSamples, 0, kMaxSamplePosition);
    if (!requestedLength)
        clip.lengthSamples = available;
    else
        clip.lengthSamples = *requestedLength < 0 ? 0 : std::min(*requestedLength, available);
    if (const json* gain = params.number("gain"))
        clip.gain = clampedGain(gain->get<double>());
    clip.asset = asset;

    ctx.reply["clipId"] = clip.id;
    // The reply reports the asset's own rate and frame count, which can differ from the clip's
    // offset and length.
    ctx.reply["assetSampleRate"] = asset->sampleRate;
    ctx.reply["assetLengthSamples"] = asset->numFrames();
    ctx.reply["assetChannels"] = asset->numChannels();
    track->clips.push_back(std::move(clip));
    return true;
}

bool setTrackArmed(CommandContext& ctx) {
    const json* trackId = ctx.params.string("trackId");
    const json* armed = ctx.params.boolean("armed");
    if (trackId == nullptr || armed == nullptr)
        return ctx.fail(errors::kBadParams, msg::kSetTrackArmedRequires);
    const std::string& id = trackId->get_ref<const std::string&>();
    TrackRecord* track = findTrack(ctx.session, id);
    if (track == nullptr)
        return ctx.fail(errors::kUnknownId, std::string(msg::kUnknownTrackPrefix) + id);
    // armed is set first. An absent or unreadable inputChannel then leaves the previous channel in
    // place.
    track->armed = armed->get<bool>();
    // No range check: a channel the device lacks records silence. Values beyond int saturate.
    if (const auto channel = ctx.params.saturatedInt("inputChannel"))
        track->inputChannel = *channel;
    return true;
}

} // namespace quenlar::engine
