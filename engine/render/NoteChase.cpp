// Real-time code (audio thread and mix workers): no lock, no allocation.
#include "engine/render/NoteChase.h"

#include "engine/render/GraphSnapshot.h"
#include "engine/render/Mixer.h"

#include <algorithm>
#include <cmath>

namespace quenlar::engine {

namespace {

// Events at `at` that a play from `at` plays itself: everything but a note-off
// (TimedMidiEvent::before puts the note-offs of a sample first).
bool playedFrom(const RenderTrack::TimedMidiEvent& e, std::int64_t at) noexcept {
    return e.sample > at || (e.sample == at && e.on);
}

} // namespace

void chasedMidiAt(const RenderTrack& track, std::int64_t at, ChasedMidi& out) noexcept {
    std::int32_t open[256] = {};
    std::fill(std::begin(out.controller), std::end(out.controller), std::int16_t{-1});
    std::fill(std::begin(out.velocity), std::end(out.velocity), std::uint8_t{0});
    for (const RenderTrack::TimedMidiEvent& e : track.midiEvents) {
        if (playedFrom(e, at))
            break;
        if (e.isCc) {
            out.controller[e.number] = e.value;
        } else if (e.on) {
            ++open[e.number];
            out.velocity[e.number] = e.value;
        } else if (open[e.number] > 0) {
            --open[e.number];
        }
    }
    for (int note = 0; note < 256; ++note)
        if (open[note] == 0)
            out.velocity[note] = 0;
}

std::int64_t replayOrigin(const RenderTrack& track, std::int64_t at, std::int64_t quietSamples) noexcept {
    std::int32_t open[256] = {};
    std::int64_t sounding = 0;     // notes open in all
    std::int64_t stretchStart = at; // first note-on of the current stretch
    std::int64_t lastEnd = 0;      // where the notes last all ended
    bool ended = false;            // some stretch has ended
    for (const RenderTrack::TimedMidiEvent& e : track.midiEvents) {
        if (playedFrom(e, at))
            break;
        if (e.isCc)
            continue;
        if (e.on) {
            if (sounding == 0 && (!ended || e.sample - lastEnd >= quietSamples))
                stretchStart = e.sample;
            ++open[e.number];
            ++sounding;
        } else if (open[e.number] > 0) {
            --open[e.number];
            if (--sounding == 0) {
                lastEnd = e.sample;
                ended = true;
            }
        }
    }
    if (sounding > 0 || (ended && at - lastEnd < quietSamples))
        return std::min(stretchStart, at);
    return at;
}

void replayHeldNotes(const GraphSnapshot& snapshot, int t, std::int64_t position, float* const* pair,
                     std::int64_t maxBlock) noexcept {
    if (t < 0 || static_cast<std::size_t>(t) >= snapshot.tracks.size() || maxBlock < 1)
        return;
    const RenderTrack& track = snapshot.tracks[static_cast<std::size_t>(t)];
    if (!track.instrument || track.midiEvents.empty())
        return;
    const double rate = snapshot.timeline.sampleRate;
    const std::int64_t quiet = std::isfinite(rate) && rate > 0.0 ? static_cast<std::int64_t>(2.0 * rate) : 96000;
    const std::int64_t target = position + track.readAheadSamples;
    const std::int64_t origin = replayOrigin(track, target, quiet);
    // The blocks are given at mix positions; the instrument reads the read-ahead
    // further on. They end maxBlock apart counting back from the target, the
    // grid of the blocks that follow it, so an instrument that does something
    // once per block sees the block starts a render from earlier gives it.
    bool first = true;
    for (std::int64_t at = origin; at < target;) {
        std::int64_t n = (target - at) % maxBlock;
        if (n == 0)
            n = maxBlock;
        playInstrumentBlock(snapshot, t, at - track.readAheadSamples, pair, n, first);
        first = false;
        at += n;
    }
    std::fill(pair[0], pair[0] + maxBlock, 0.0f);
    std::fill(pair[1], pair[1] + maxBlock, 0.0f);
}

} // namespace quenlar::engine
