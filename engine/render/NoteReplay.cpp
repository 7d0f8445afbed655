#include "engine/render/NoteReplay.h"

#include "engine/dsp/IDsp.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/InstrumentFeed.h"

#include <algorithm>
#include <cmath>

namespace quenlar::engine {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

} // namespace

NoteReplay noteReplayTo(const RenderTrack& track, std::int64_t at, double sampleRate) {
    NoteReplay replay;
    replay.origin = at;
    if (!track.instrument)
        return replay;
    const IDsp& instrument = *track.instrument;
    const std::vector<TimedMidiEvent>& ev = track.midiEvents;
    // The events a play up to `at` has played: all before it and the note-offs
    // that open its sample (a crowded sample may open with events moved onto it).
    const auto before = [](const TimedMidiEvent& e, std::int64_t s) { return e.sample < s; };
    std::size_t end = static_cast<std::size_t>(std::lower_bound(ev.begin(), ev.end(), at, before) - ev.begin());
    while (end < ev.size() && ev[end].sample == at && !ev[end].on)
        ++end;

    // A note-on of velocity 0 is a note-off.
    const auto starts = [](const TimedMidiEvent& e) { return !e.isCc && e.on && e.value > 0; };
    // Each note-on's note-off: the first note-off of its number after it (one
    // releases every voice of the number), kNone when none came before `at`.
    std::vector<std::size_t> offOf(end, kNone);
    std::size_t nextOff[256];
    std::fill(std::begin(nextOff), std::end(nextOff), kNone);
    for (std::size_t i = end; i-- > 0;) {
        const TimedMidiEvent& e = ev[i];
        if (e.isCc)
            continue;
        if (!starts(e))
            nextOff[e.number] = i;
        else
            offOf[i] = nextOff[e.number];
    }
    // The instrument says which of the note-ons still sound at `at`.
    std::vector<NoteStart> notes;
    std::vector<std::size_t> noteEvent;
    for (std::size_t i = 0; i < end; ++i) {
        const TimedMidiEvent& e = ev[i];
        if (!starts(e))
            continue;
        notes.push_back({e.sample, e.number, offOf[i] == kNone ? IDsp::kSoundsOn : ev[offOf[i]].sample - e.sample});
        noteEvent.push_back(i);
    }
    const std::vector<bool> sounding = instrument.notesSoundingAt(notes, at, sampleRate);
    std::vector<bool> chosen(end, false);
    for (std::size_t k = 0; k < notes.size() && k < sounding.size(); ++k) {
        if (!sounding[k])
            continue;
        chosen[noteEvent[k]] = true;
        replay.origin = std::min(replay.origin, notes[k].sample);
    }
    if (replay.origin >= at)
        return replay;

    // The controllers' values before the origin, then the chosen events from it on.
    std::int16_t controller[256];
    std::fill(std::begin(controller), std::end(controller), std::int16_t{-1});
    std::size_t i = 0;
    for (; i < end && ev[i].sample < replay.origin; ++i)
        if (ev[i].isCc)
            controller[ev[i].number] = ev[i].value;
    for (int k = 0; k < 256; ++k)
        if (controller[k] >= 0)
            replay.events.push_back(
                {replay.origin, true, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(controller[k]), true});
    for (; i < end; ++i)
        if (!starts(ev[i]) || chosen[i])
            replay.events.push_back(ev[i]);
    return replay;
}

void replayHeldNotes(const GraphSnapshot& snapshot, int t, std::int64_t position, float* const* pair,
                     std::int64_t maxBlock) {
    if (t < 0 || static_cast<std::size_t>(t) >= snapshot.tracks.size() || maxBlock < 1)
        return;
    const RenderTrack& track = snapshot.tracks[static_cast<std::size_t>(t)];
    if (!track.instrument || track.midiEvents.empty())
        return;
    const std::int64_t target = position + track.readAheadSamples;
    const NoteReplay replay = noteReplayTo(track, target, snapshot.timeline.sampleRate);
    // The blocks are given at mix positions; the instrument reads the read-ahead
    // further on. They end maxBlock apart counting back from the target, the
    // grid of the blocks that follow it, so an instrument that does something
    // once per block sees the block starts a render from earlier gives it.
    for (std::int64_t at = replay.origin; at < target;) {
        std::int64_t n = (target - at) % maxBlock;
        if (n == 0)
            n = maxBlock;
        playInstrumentBlock(snapshot, t, at - track.readAheadSamples, pair, n, replay.events);
        at += n;
    }
    std::fill(pair[0], pair[0] + maxBlock, 0.0f);
    std::fill(pair[1], pair[1] + maxBlock, 0.0f);
}

} // namespace quenlar::engine
