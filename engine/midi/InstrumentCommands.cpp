/*
 * Command handlers for a track's instrument and MIDI output, each reading its parameters through
 * ctx.params, finding the track in ctx.session with findTrack, and returning false after
 * ctx.fail() on a refusal. Live processors are reached through ctx.services under one key per
 * track, built by instrumentKey. The handlers that change the track run all their checks first and
 * call ctx.recordUndo() only after that, before touching the record, so the history entry holds
 * the earlier state. getInstrumentState and setInstrumentParam share liveInstrument, which refuses
 * a track with no instrument or with no running processor.
 */
#include "engine/midi/InstrumentCommands.h"

#include "bridge/ErrorCodes.h"
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"
#include "engine/midi/MidiMessages.h"
#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/PluginHostMessages.h"
#include "engine/operations/InstrumentSetup.h"

namespace quenlar::engine {
namespace {

// Track "t1" gives "t1:instrument"; the record id, dropProcessor, adoptProcessor and
// noteAppliedParam all use this same key, so they must stay in step.
std::string instrumentKey(const TrackRecord& track) { return track.id + ":instrument"; }

// The track's instrument as the processor bookkeeping sees it: an insert record
// under the instrument key.
InsertRecord instrumentRecord(const TrackRecord& track) {
    InsertRecord record;
    record.id = instrumentKey(track);
    record.type = track.instrument;
    record.stateBlob = track.instrumentState;
    record.params = track.instrumentParams;
    return record;
}

// The track named by `trackId`; null after ctx.fail() (the message names the id).
TrackRecord* trackFromParams(CommandContext& ctx, const char* command) {
    const json* trackId = ctx.params.string("trackId");
    if (trackId == nullptr) {
        ctx.fail(errors::kBadParams, bridge::Params::refusal(command, "trackId: string"));
        return nullptr;
    }
    TrackRecord* track = findTrack(ctx.session, trackId->get<std::string>());
    // findTrack's null is passed straight back, so callers only have to test for null.
    if (track == nullptr)
        ctx.fail(errors::kUnknownId, midi_msg::kUnknownTrackPrefix + trackId->get<std::string>());
    return track;
}

// The live instrument of the track named by `trackId`; null after ctx.fail().
std::shared_ptr<IDsp> liveInstrument(CommandContext& ctx, const char* command, TrackRecord*& track) {
    track = trackFromParams(ctx, command);
    if (track == nullptr)
        return nullptr;
    // An empty instrument string means none is assigned, so the track is refused before services
    // are asked for a processor.
    if (track->instrument.empty()) {
        ctx.fail(errors::kForbidden, midi_msg::kNoInstrument);
        return nullptr;
    }
    // With no processor, processorLoading picks the message prefix: still loading or unavailable,
    // followed by the instrument name.
    std::shared_ptr<IDsp> dsp = ctx.services.liveProcessor(instrumentRecord(*track));
    if (!dsp)
        ctx.fail(errors::kForbidden, std::string(ctx.services.processorLoading(instrumentKey(*track))
                                                     ? midi_msg::kInstrumentLoadingPrefix
                                                     : midi_msg::kInstrumentUnavailablePrefix) +
                                         track->instrument);
    return dsp;
}

} // namespace

bool setTrackInstrument(CommandContext& ctx) {
    const json* trackId = ctx.params.string("trackId");
    const json* instrumentParam = ctx.params.string("instrument");
    if (trackId == nullptr || instrumentParam == nullptr)
        return ctx.fail(errors::kBadParams, midi_msg::kSetTrackInstrumentRequires);
    TrackRecord* track = findTrack(ctx.session, trackId->get<std::string>());
    if (track == nullptr)
        return ctx.fail(errors::kUnknownId, midi_msg::kUnknownTrackPrefix + trackId->get<std::string>());

    const std::string instrument = instrumentParam->get<std::string>();
    const std::string key = instrumentKey(*track);
    json params = nullptr;
    std::shared_ptr<IDsp> made;
    // Both helpers run before anything changes, so a refusal from either returns with the track
    // and history untouched; params starts null and made empty, and what they leave decides what
    // the track gets.
    if (!builtInInstrumentParams(ctx, instrument, params) || !preparePluginInstrument(ctx, key, instrument, made))
        return false;

    // Recorded before the old processor is dropped and the record rewritten, so the entry holds
    // the previous instrument.
    ctx.recordUndo();
    ctx.services.dropProcessor(key);
    track->instrument = instrument;
    track->instrumentParams = std::move(params);
    // Only a processor that preparePluginInstrument produced is adopted under the key.
    if (made)
        ctx.services.adoptProcessor(key, std::move(made), instrument);
    return true;
}

bool getInstrumentState(CommandContext& ctx) {
    TrackRecord* track = nullptr;
    const std::shared_ptr<IDsp> dsp = liveInstrument(ctx, "getInstrumentState", track);
    if (!dsp)
        return false;
    ctx.reply = {{"trackId", track->id}, {"type", track->instrument}, {"params", dsp->params()}};
    return true;
}

bool setInstrumentParam(CommandContext& ctx) {
    TrackRecord* track = nullptr;
    const std::shared_ptr<IDsp> dsp = liveInstrument(ctx, "setInstrumentParam", track);
    if (!dsp)
        return false;
    const json* name = ctx.params.string("name");
    const json* value = ctx.params.number("value");
    if (name == nullptr || value == nullptr)
        return ctx.fail(errors::kBadParams, midi_msg::kSetInstrumentParamRequires);
    const std::string paramName = name->get<std::string>();
    // The running processor takes the value at once.
    if (!dsp->setParam(paramName, value->get<float>())) {
        // paramChangeNotTaken selects the plugin-instrument error; any other refusal is reported
        // as an unknown parameter of this instrument.
        if (paramChangeNotTaken(dsp.get(), paramName))
            return ctx.fail(errors::kPluginInstrument,
                            plugin_host_msg::kParamChangeNotTakenFor + track->instrument + ": " + paramName);
        return ctx.fail(errors::kBadParams,
                        midi_msg::kUnknownParameterForPrefix + track->instrument + ": " + paramName);
    }

    // Taken before the record changes, so the entry holds the old value.
    ctx.recordUndo();
    // The record takes the value the processor reports now, not the one sent: if it reports 1.0
    // after 1.5 was sent, 1.0 is stored. If params() is no object or lacks the name, the record
    // stays as it was and the call still succeeds.
    const json now = dsp->params();
    if (const auto held = now.is_object() ? now.find(paramName) : now.end(); now.is_object() && held != now.end()) {
        // A null or non-object params field is replaced by an empty object before the entry is
        // set.
        if (!track->instrumentParams.is_object())
            track->instrumentParams = json::object();
        track->instrumentParams[paramName] = *held;
        ctx.services.noteAppliedParam(instrumentKey(*track), paramName, *held);
    }
    return true;
}

bool setTrackMidiOut(CommandContext& ctx) {
    const json* trackId = ctx.params.string("trackId");
    const json* enabled = ctx.params.boolean("enabled");
    if (trackId == nullptr || enabled == nullptr)
        return ctx.fail(errors::kBadParams, midi_msg::kSetTrackMidiOutRequires);
    TrackRecord* track = findTrack(ctx.session, trackId->get<std::string>());
    // Unlike trackFromParams, this message does not name the id.
    if (track == nullptr)
        return ctx.fail(errors::kUnknownId, midi_msg::kUnknownTrack);
    // Every accepted request records an undo entry, even one that sets the current value again.
    ctx.recordUndo();
    track->midiOut = enabled->get<bool>();
    return true;
}

} // namespace quenlar::engine
