/*
 * Holds the refusal texts of the edit commands as constexpr C strings, sent through ctx.fail
 * either whole or joined with a command name, an id or another fragment. A text that starts with a
 * space follows a command's name. A text ending in a space or ": " is followed by further text,
 * and a few pairs frame a value between them. Changing a text changes what clients read.
 */
#pragma once
// Refusal texts of the edit commands, sent as they stand.

namespace quenlar::engine::edit_msg {

// lookupClip puts the row name before this, giving for example "splitClip requires clipId:
// string.".
inline constexpr const char* kRequiresClipId = " requires clipId: string.";
// lookupClip follows it with the id as given.
inline constexpr const char* kUnknownClipPrefix = "Unknown clip: ";
// healClips and crossfadeClips send this without the id.
inline constexpr const char* kUnknownClip = "Unknown clip.";
// moveClip follows it with the toTrackId value.
inline constexpr const char* kUnknownTrackPrefix = "Unknown track: ";
// A position, length or end that a request would push past the 64-bit sample range.
inline constexpr const char* kPositionOverflow = "Sample position out of range.";

// Tracks and audio clips added, and track arming.
inline constexpr const char* kTrackNameNotString = "name must be a string.";
inline constexpr const char* kTrackChannels = "channels must be 1 (mono) or 2 (stereo).";
inline constexpr const char* kInstrumentNotString = "instrument must be a string.";
inline constexpr const char* kMidiClipRequires = "midiClip requires timelineStartSample, lengthSamples.";
// setClipGain does not send this; it clamps the gain instead.
inline constexpr const char* kGainOutOfFloatRange = "gain must be a finite number within single-precision range.";
inline constexpr const char* kAddClipRequires =
    "sessionAddClip requires trackId: string, filePath: string, timelineStartSample: integer.";
inline constexpr const char* kAddClipEmptyPath =
    "sessionAddClip filePath is empty; it must be the absolute path of an existing audio file.";
inline constexpr const char* kSetTrackArmedRequires = "sessionSetTrackArmed requires trackId: string, armed: boolean.";

// Undo and redo.
inline constexpr const char* kNothingToUndo = "Nothing to undo.";
inline constexpr const char* kNothingToRedo = "Nothing to redo.";

// moveClip sends this when it gets no usable timelineStartSample.
inline constexpr const char* kMoveRequires = "moveClip requires timelineStartSample: integer.";
// moveClip refuses a negative start, while duplicateClip clamps it to 0.
inline constexpr const char* kBeforeOrigin = "Clip cannot start before the timeline origin.";
inline constexpr const char* kToTrackNotString = "toTrackId must be a string.";
inline constexpr const char* kSplitRequires = "splitClip requires atSample: integer.";
// Also sent for a split exactly on the clip's start or end.
inline constexpr const char* kSplitOutside = "Split point must fall inside the clip.";
inline constexpr const char* kTrimRequires = "trimClip requires edge: \"start\"|\"end\" and toSample: integer.";
// One text covers every start-trim failure: a sum beyond int64, an offset below 0, a trim that
// leaves no length, or MIDI content shifted out of the position range.
inline constexpr const char* kStartTrimRange = "Start trim outside valid range.";
// Sent for an end at or before the clip start, a length out of range, or an audio clip reaching
// past its source.
inline constexpr const char* kEndTrimRange = "End trim outside valid range.";
// Sent only for an edge string other than the two named; a missing edge gets kTrimRequires.
inline constexpr const char* kEdgeValues = "edge must be \"start\" or \"end\".";
// A negative integer is not refused but clamped to 0.
inline constexpr const char* kDuplicateStart = "timelineStartSample must be an integer.";
// A count that is not an integer gets this too.
inline constexpr const char* kDuplicateCount = "count must be an integer 1..256.";
inline constexpr const char* kGainRequires = "setClipGain requires gain: number.";
inline constexpr const char* kMutedRequires = "setClipMuted requires muted: boolean.";
// This and the next three are sent only when the field is present with another type. An absent
// field leaves that fade as it is.
inline constexpr const char* kFadeInNotInteger = "fadeInSamples must be an integer.";
inline constexpr const char* kFadeOutNotInteger = "fadeOutSamples must be an integer.";
inline constexpr const char* kFadeInShapeNotString = "setClipFades requires fadeInShape: string.";
inline constexpr const char* kFadeOutShapeNotString = "setClipFades requires fadeOutShape: string.";
// Checked with knownFadeShape, which accepts linear, equalPower and sCurve.
inline constexpr const char* kUnknownFadeInShape = "Unknown fadeInShape.";
inline constexpr const char* kUnknownFadeOutShape = "Unknown fadeOutShape.";
inline constexpr const char* kHealRequires = "healClips requires clipId: string.";
// The neighbour is the next clip in the track's list.
inline constexpr const char* kNoRightNeighbour = "No right neighbor to heal.";
// One text covers every failed join test: kind, file, stretch, timeline and source continuity,
// length sum, and for stretched clips mode and region.
inline constexpr const char* kNotContiguous = "Clips are not a contiguous separation of the same media.";

inline constexpr const char* kRangeDeleteRequires = "rangeDelete requires startSample, endSample.";
inline constexpr const char* kEndBeforeStart = "endSample must be after start.";
inline constexpr const char* kShiftRequires = "shiftClips requires fromSample, deltaSamples.";
inline constexpr const char* kShiftTrackNotString = "shiftClips requires trackId: string.";
inline constexpr const char* kConsolidateRequires = "consolidateRange requires trackId, startSample, endSample, outDir.";
inline constexpr const char* kInvalidConsolidateRange = "Invalid consolidate range.";
inline constexpr const char* kCannotWritePrefix = "Cannot write: ";
inline constexpr const char* kCannotCreateWavWriter = "Cannot create WAV writer.";

// Mixer, bus, send and routing edits; a leading space marks a text that follows the command's name.
inline constexpr const char* kUnknownBusPrefix = "Unknown bus: ";
inline constexpr const char* kRequiresBusId = " requires busId: string.";
inline constexpr const char* kRequiresTrackAndBus = " requires trackId: string, busId: string.";
inline constexpr const char* kSetTrackMixerRequires = "setTrackMixer requires trackId: string.";
inline constexpr const char* kOutputNotString = "setTrackMixer output must be a string.";
// Starts after a command's name and ends in an open quote, so the rejected value follows.
inline constexpr const char* kHwRouteMalformed = " output 'hw:<n>' requires an even base in 0..14 (got '";
inline constexpr const char* kNameNotNonEmpty = " name must be a non-empty string.";
inline constexpr const char* kFeedback = "Routing rejected: would create a feedback cycle.";
inline constexpr const char* kSetMasterRequires = "setMaster requires gain: number.";
inline constexpr const char* kSetSendGainRequires = "setSend requires gain: number.";
inline constexpr const char* kSendLimit = "Send limit reached (16 per track).";
// The same limit as kSendLimit, ending in "on " so that text from the caller follows.
inline constexpr const char* kSendLimitPrefix = "Send limit reached (16 per track) on ";
inline constexpr const char* kBusLimit = "Bus limit reached (32 buses).";
inline constexpr const char* kInsertLimit = "Insert limit reached (32 per chain).";
inline constexpr const char* kSessionInsertLimit = "Insert limit reached (1024 per session).";
inline constexpr const char* kAddBusNameNotString = "addBus name must be a string.";
inline constexpr const char* kAddBusInsertsArray = "addBus inserts must be an array of { type, params? }.";
inline constexpr const char* kAddBusInsertType = "addBus inserts entries need type: string.";
inline constexpr const char* kAddBusPluginInsert =
    "addBus inserts are built-in processors; add a plugin to the new bus with addInsert once it exists.";
inline constexpr const char* kAddBusInsertParams = "addBus inserts params must be an object.";
// This and the next two end in "for ", so a name from the caller follows.
inline constexpr const char* kUnknownParameterFor = "Unknown parameter for ";
inline constexpr const char* kReadOnlyParameterFor = "Parameter is read-only (the plugin writes it) for ";
inline constexpr const char* kAmbiguousParameterFor = "Parameter name shared by several parameters (use the key params lists) for ";
// Ends in ": ", so further text follows.
inline constexpr const char* kPluginNoAudioOutput =
    "Plugin has no audio output and cannot be an audio insert (it would silence the chain): ";
inline constexpr const char* kAddBusSendsArray = "addBus sends must be an array of { trackId, gain, preFader? }.";
inline constexpr const char* kAddBusSendEntry =
    "addBus sends entries need trackId: string, gain: number (preFader: boolean optional).";
inline constexpr const char* kAddBusSendTwicePrefix = "addBus sends name ";
inline constexpr const char* kOutputPathBase = "setOutputPathName requires base: even integer in 0..14.";
inline constexpr const char* kOutputPathName = "setOutputPathName requires name: string (max 64 chars; '' clears).";
inline constexpr const char* kInputPathChannel = "setInputPathName requires channel: integer in 0..63.";
inline constexpr const char* kInputPathName = "setInputPathName requires name: string (max 64 chars; '' clears).";

// Automation lanes and points.
inline constexpr const char* kAddLaneRequires = "addAutomationLane requires ownerId: string, param: string.";
// Lanes belong to a track or a bus, so one text covers an id that is neither.
inline constexpr const char* kUnknownOwnerPrefix = "Unknown track or bus: ";
inline constexpr const char* kLaneExists = "Lane already exists for this target.";
inline constexpr const char* kRequiresLaneId = " requires laneId: string.";
inline constexpr const char* kUnknownLanePrefix = "Unknown lane: ";
inline constexpr const char* kEnabledRequired = "enabled: boolean required.";
inline constexpr const char* kSetPointRequires = "setAutomationPoint requires timeSample: integer, value: number.";
inline constexpr const char* kSetPointsRequires =
    "setAutomationPoints requires a non-empty points array of { timeSample, value }.";
// Text naming the failing point goes between this and kSetPointsElementSuffix.
inline constexpr const char* kSetPointsElementPrefix = "setAutomationPoints point ";
inline constexpr const char* kSetPointsElementSuffix = " requires timeSample: integer, value: number.";
inline constexpr const char* kTimeSampleRequired = "timeSample: integer required.";

// Project settings, tempo map, markers and the track list.
inline constexpr const char* kSetSampleRateRequires = "setSampleRate requires rate: number.";
inline constexpr const char* kSampleRateValues = "rate must be 44100, 48000, 88200 or 96000.";
inline constexpr const char* kSetTempoRequires = "setTempo requires bpm and/or sigNumerator/sigDenominator.";
inline constexpr const char* kTempoRange = "Tempo out of range (bpm 20-400, sig 1-32 over 1|2|4|8|16).";
inline constexpr const char* kSetTempoPointRequires = "setTempoPoint requires sample: int >= 0 and bpm.";
inline constexpr const char* kTempoPointRange = "Tempo out of range (20-400).";
inline constexpr const char* kTempoMapFull = "Tempo map is full (max 64 points).";
inline constexpr const char* kRemoveTempoPointRequires = "removeTempoPoint requires sample: int.";
inline constexpr const char* kBaseTempoStays = "The base tempo (sample 0) cannot be removed.";
// The sample asked for follows the prefix.
inline constexpr const char* kNoTempoPointPrefix = "No tempo point at sample ";
inline constexpr const char* kSetFrameRateRequires = "setFrameRate requires frameRate: string.";
inline constexpr const char* kUnknownFrameRatePrefix = "Unknown timecode rate: ";
inline constexpr const char* kSetStartTimecodeRequires = "setStartTimecode requires frame: non-negative integer.";
inline constexpr const char* kSetMetadataRequires =
    "setMetadata requires at least one of genre: string, mood: string, tags: string[], notes: string.";
inline constexpr const char* kGenreMoodLength = "genre and mood are limited to 120 characters.";
inline constexpr const char* kNotesLength = "notes are limited to 2000 characters.";
inline constexpr const char* kTagsNotStrings = "tags must be an array of strings.";
inline constexpr const char* kTagLength = "each tag is limited to 40 characters.";
inline constexpr const char* kTooManyTags = "at most 16 tags.";
inline constexpr const char* kSetVideoRequires = "setVideo requires path: string.";
inline constexpr const char* kVideoStart = "setVideo startSample must be a non-negative integer.";
inline constexpr const char* kAddMarkerRequires = "addMarker requires positionSamples: integer.";
inline constexpr const char* kAddMarkerName = "addMarker name must be a string.";
inline constexpr const char* kAddMarkerColor = "addMarker color must be a string.";
inline constexpr const char* kAddMarkerViewZoom = "addMarker viewZoom must be a number.";
inline constexpr const char* kRequiresMarkerId = " requires markerId: string.";
inline constexpr const char* kUnknownMarkerPrefix = "Unknown marker: ";
inline constexpr const char* kRemoveTrackRequires = "removeTrack requires trackId: string.";
inline constexpr const char* kMoveTrackRequires = "moveTrack requires trackId: string, toIndex: integer.";

// Crossfades.
inline constexpr const char* kCrossfadeRequires = "crossfadeClips requires clipId: string.";
inline constexpr const char* kRightClipNotString = "rightClipId must be a string.";
// crossfadeClips searches only the named clip's track, so an id that exists elsewhere still gets
// this.
inline constexpr const char* kUnknownRightClip = "Unknown rightClipId, or it is on another track.";
// Sent when the named clip is last on its track and no rightClipId is given, or when rightClipId
// names the clip itself.
inline constexpr const char* kNoCrossfadeNeighbour = "No neighboring clip to crossfade with.";
// Sent when either clip of the pair is MIDI.
inline constexpr const char* kCrossfadeNeedsAudio = "Crossfade needs two audio clips.";
inline constexpr const char* kShapeNotString = "shape must be a string.";
// The same three names that setClipFades accepts.
inline constexpr const char* kUnknownCrossfadeShape = "Unknown crossfade shape.";
// Sent when only one span end is given, or either end is not an integer.
inline constexpr const char* kSpanNotIntegers = "startSample and endSample must both be integers.";
inline constexpr const char* kLengthNotInteger = "lengthSamples must be an integer.";
// Also sent for the default span between touching or overlapping clips, whose gap is 0, and for a
// negative lengthSamples.
inline constexpr const char* kCrossfadeEmpty = "Crossfade length must be greater than zero.";
// Sent when planCrossfade's length is below 1, meaning neither clip can reach into the span.
inline constexpr const char* kNoMaterialToOverlap =
    "Not enough source material past the clip edges to overlap them for a crossfade.";

inline constexpr const char* kStretchRequires = "setClipStretch requires stretch: number.";
inline constexpr const char* kStretchRange = "stretch must be within 0.25..4.0.";
inline constexpr const char* kStretchModeNotString = "setClipStretch requires mode: string.";
inline constexpr const char* kStretchModeValues = "mode must be \"repitch\" or \"warp\".";
inline constexpr const char* kMidiNoStretch = "MIDI clips cannot be audio-stretched.";
inline constexpr const char* kReverseRequires = "reverseClip requires outDir: string.";
inline constexpr const char* kMidiNoReverse = "MIDI clips cannot be reversed (audio only).";
inline constexpr const char* kNoAudioToReverse = "Clip has no audio to reverse.";
inline constexpr const char* kInvalidClipLength = "Invalid clip length.";

inline constexpr const char* kRequiresTrackId = " requires trackId: string.";
inline constexpr const char* kUnknownTakeLanePrefix = "Unknown take lane: ";
inline constexpr const char* kTooManyTakeLanes = "A track holds at most 64 take lanes.";
inline constexpr const char* kRenameRequires = "renameTakeLane requires name: non-empty string.";
inline constexpr const char* kLastTakeLane = "A track keeps at least one take lane.";
inline constexpr const char* kPromoteFromActive = "promoteTake copies from a parked lane, not the active one.";
inline constexpr const char* kUnknownClipOnLanePrefix = "Unknown clip on lane: ";
inline constexpr const char* kPromoteRequires = "promoteTake requires clipId and/or startSample + endSample.";
inline constexpr const char* kPromoteEmpty = "promoteTake region is empty.";
inline constexpr const char* kNothingOnLane = "Nothing on that lane inside the region.";
inline constexpr const char* kCompRequires = "compTakes requires segments: [{laneId, startSample, endSample}, ...].";
inline constexpr const char* kCompTooMany = "compTakes takes at most 64 segments per call.";
inline constexpr const char* kCompFadesNotCounts =
    "crossfadeSamples, fadeInSamples and fadeOutSamples must be non-negative integers.";
// A segment's number goes between this and kCompSegmentShape or kCompSegmentEmpty.
inline constexpr const char* kCompSegmentPrefix = "compTakes segment ";
inline constexpr const char* kCompSegmentShape = " needs {laneId: string, startSample: int, endSample: int}.";
inline constexpr const char* kCompFromActivePrefix = "compTakes copies from parked lanes; ";
inline constexpr const char* kCompSegmentEmpty = " is empty.";
// Sent when two segments share any stretch of the timeline.
inline constexpr const char* kCompOverlap =
    "compTakes segments overlap; each stretch of the timeline comes from one take.";

inline constexpr const char* kUnknownInsertPrefix = "Unknown insert: ";
// A command's name, then this.
inline constexpr const char* kSlotNotNumber = " slot must be a number.";
inline constexpr const char* kAddInsertRequires = "addInsert requires ownerId: string, type: string.";
inline constexpr const char* kAddInsertParamsNotObject = "addInsert params must be an object.";
inline constexpr const char* kAddInsertPluginParams =
    "addInsert params are for built-in processors; a plugin's state is set with setInsertState after it loads.";
inline constexpr const char* kAddInsertKeySourceNotString = "addInsert keySource must be a string.";
inline constexpr const char* kKeyFromOwnTrack = "An insert cannot key from its own track.";
inline constexpr const char* kKeySourceNotTrack = "Key source must be an existing track (or empty).";
inline constexpr const char* kCopyInsertRequires = "copyInsert requires insertId: string, ownerId: string.";
inline constexpr const char* kCopyInsertMoveNotBoolean = "copyInsert move must be a boolean.";
inline constexpr const char* kSetInsertBypassRequires = "setInsertBypass requires bypassed: boolean.";
inline constexpr const char* kSetInsertParamRequires = "setInsertParam requires name: string, value: number.";
inline constexpr const char* kPluginStillLoadingPrefix = "Plugin is still loading: ";
inline constexpr const char* kSetInsertKeySourceRequires = "setInsertKeySource requires keySource: string.";
inline constexpr const char* kSetInsertStateRequires = "setInsertState requires stateBlob: string.";
// Followed by the insert's type.
inline constexpr const char* kNotAPluginStateFor =
    "State is not a plugin state (a stateBlob that getInsertState gave) for ";
// After kCompFromActivePrefix and the lane id: the segment's number and ").".
inline constexpr const char* kCompIsActiveLane = " is the active lane (segment ";
// The lane's name, " (", its id, kCompInsideSegment, the segment's number and range.
inline constexpr const char* kCompNothingOnLanePrefix = "Nothing on lane ";
inline constexpr const char* kCompInsideSegment = ") inside segment ";

} // namespace quenlar::engine::edit_msg
