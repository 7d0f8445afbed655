// Real-time code (audio thread): no lock, no allocation.
#include "engine/render/BlockProcessor.h"

#include "engine/dsp/IDsp.h"
#include "engine/model/IRealtimeProcessor.h"
#include "engine/model/MidiInputRing.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/platform/RealtimeScope.h"
#include "engine/render/GraphHolder.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/Metronome.h"
#include "engine/render/MidiCarry.h"
#include "engine/render/MixScratch.h"
#include "engine/render/Mixer.h"
#include "engine/render/NoteChase.h"
#include "engine/render/Transport.h"

#include <algorithm>
#include <cmath>

namespace quenlar::engine {

namespace {

// The longest stretch mixed at once. Longer device blocks are split, and each sub-block gets its
// own position, loop and channel maps.
constexpr std::int64_t kMaxSubBlock = 8192;
// Device MIDI events taken per block; any further events stay in the ring for later blocks.
constexpr int kMaxDeviceEvents = 64;
// Without a hardware layout only the first 16 device outputs are mapped, and fades scale only
// those 16.
constexpr int kMaxOuts = 16;
// Device inputs past the first 64 reach neither the mixer nor the input capture.
constexpr int kMaxIns = 64;
// The tail plays clips only for its first 512 samples, fading them out over that span.
constexpr std::int64_t kClipFadeSamples = 512;
// Unless live input keeps the mix going, the tail's last 2048 samples ramp down to silence.
constexpr std::int64_t kTailFadeSamples = 2048;
// Playback fades in over 256 samples.
constexpr float kFadeInStep = 1.0f / 256.0f;

// The device channels of one sub-block as the mixer sees them.
struct OutputMap {
    // Each pointer is already advanced to the sub-block's offset, and is null where the device has
    // no such channel.
    float* main[kMaxOuts] = {};
    int count = 0;
    HardwareOuts hardware;
    bool hasHardware = false;

    float* left() const { return count >= 1 ? main[0] : nullptr; }
    float* right() const { return count >= 2 ? main[1] : nullptr; }
};

// Keeps a missing channel null instead of offsetting a null pointer.
float* advanced(float* p, std::int64_t o) { return p != nullptr ? p + o : nullptr; }

// With a layout, the main pair always counts as two channels, either of which may be null. Each of
// the eight hardware pairs is set only when both of its channels exist. Without a layout, the
// first channels map in order.
OutputMap mapOutputs(float* const* outs, int numOuts, const HardwareLayout* layout, std::int64_t o) {
    OutputMap map;
    if (outs == nullptr)
        numOuts = 0;
    if (layout != nullptr) {
        const int m = layout->mainPair;
        map.count = 2;
        if (m >= 0 && m < numOuts)
            map.main[0] = advanced(outs[m], o);
        if (m >= 0 && m + 1 < numOuts)
            map.main[1] = advanced(outs[m + 1], o);
        map.hasHardware = true;
        for (int k = 0; k < 8; ++k) {
            const int h = layout->pairs[k];
            if (h >= 0 && h + 1 < numOuts)
                map.hardware.pairs[k] = {advanced(outs[h], o), advanced(outs[h + 1], o)};
        }
        return map;
    }
    map.count = std::min(numOuts, kMaxOuts);
    for (int k = 0; k < map.count; ++k)
        map.main[k] = advanced(outs[k], o);
    return map;
}

struct InputMap {
    const float* ins[kMaxIns] = {};
    int count = 0;
};

// Null inputs stay null. With no inputs count is 0, which callers pass on as a null array.
InputMap mapInputs(const float* const* ins, int numIns, std::int64_t o) {
    InputMap map;
    if (ins == nullptr || numIns < 1)
        return map;
    map.count = std::min(numIns, kMaxIns);
    for (int k = 0; k < map.count; ++k)
        map.ins[k] = ins[k] != nullptr ? ins[k] + o : nullptr;
    return map;
}

// An empty or reversed range plays as no loop.
bool looping(const LoopRange& loop) { return loop.enabled && loop.start < loop.end; }

// Where the playhead goes after n samples from p, wrapped at the loop end.
std::int64_t advance(std::int64_t p, std::int64_t n, const LoopRange& loop) {
    // The playhead parks at the last position the playback path handles.
    std::int64_t next = std::min(saturatingAdd(p, n), kMaxSamplePosition);
    // Wraps only from before the loop end, and the modulo folds steps longer than the loop. For
    // example, loop 1000 to 2000 with p 1900 and n 256 gives 2156, wrapped to 1156. A playhead
    // already past the end runs on.
    if (looping(loop) && p < loop.end && next >= loop.end)
        next = loop.start + (next - loop.end) % (loop.end - loop.start);
    return next;
}

// Multiplies the first 16 present device channels, samples [o, o + n), by gain(i).
template <typename Gain>
void scaleDevice(float* const* outs, int numOuts, std::int64_t o, std::int64_t n, Gain gain) {
    // gain(i) gets the index within the sub-block. Because this walks the raw device channels,
    // hardware-layout channels among the first 16 are scaled too.
    if (outs == nullptr)
        return;
    const int count = std::min(numOuts, kMaxOuts);
    for (int k = 0; k < count; ++k) {
        float* ch = outs[k];
        if (ch == nullptr)
            continue;
        for (std::int64_t i = 0; i < n; ++i)
            ch[o + i] *= gain(i);
    }
}

// The unsigned w - r stays right across index wraparound. At most 64 events are taken, and the
// release store of readIndex hands the read slots back to the producer. Every event gets offset 0,
// so it lands at the start of the block.
int drainDeviceMidi(MidiInputRing& ring, MidiEventCompact* events) {
    const std::uint32_t r = ring.readIndex.load(std::memory_order_relaxed);
    const std::uint32_t w = ring.writeIndex.load(std::memory_order_acquire);
    const std::uint32_t count = std::min<std::uint32_t>(w - r, kMaxDeviceEvents);
    for (std::uint32_t k = 0; k < count; ++k) {
        const MidiInputRing::Entry& e = ring.slots[(r + k) % MidiInputRing::kSize];
        events[k].offset = 0;
        events[k].on = e.on;
        events[k].number = e.number;
        events[k].value = e.value;
        events[k].isCc = e.controller;
    }
    ring.readIndex.store(r + count, std::memory_order_release);
    return static_cast<int>(count);
}

void publishMeters(const GraphSnapshot& g, MixScratch& scratch) {
    // Two values plus two per track and per bus, held to two per scratch slot plus two.
    const std::size_t count = std::min(2 + 2 * g.tracks.size() + 2 * g.buses.size(), 2 * scratch.slotCount + 2);
    for (std::size_t k = 0; k < count; ++k)
        scratch.publishedMeters[k].store(scratch.workingMeters[k].load(std::memory_order_relaxed),
                                         std::memory_order_relaxed);
}

LoopRange loopOf(const Transport& transport) {
    return LoopRange{transport.loop.start.load(std::memory_order_acquire),
                     transport.loop.end.load(std::memory_order_acquire),
                     transport.loop.enabled.load(std::memory_order_acquire)};
}

void zeroMeters(std::vector<std::atomic<float>>& meters) {
    for (std::atomic<float>& m : meters)
        m.store(0.0f, std::memory_order_relaxed);
}

} // namespace

void BlockProcessor::process(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                             const HardwareLayout* layout) noexcept {
    [[maybe_unused]] RealtimeScope realtime;
    // The tempo is refreshed first, so both paths read a current grid.
    transport.tempo.refresh(grid, gridVersion);
    if (numSamples < 0)
        numSamples = 0;
    // MIDI out is opened per block, and closed with the block's length only when opening
    // succeeded.
    midiOut = io.beginMidiOut();
    if (transport.run.playing())
        playingBlock(ins, numIns, outs, numOuts, numSamples, layout);
    else
        stoppedBlock(ins, numIns, outs, numOuts, numSamples, layout);
    if (midiOut)
        io.endMidiOut(numSamples);
}

void BlockProcessor::playingBlock(const float* const* ins, int numIns, float* const* outs, int numOuts,
                                  int numSamples, const HardwareLayout* layout) noexcept {
    // Playback starting: the instruments start the notes held where it starts.
    bool starting = false;
    // First playing block after a stop: start from silence and cut off any stopped-state tail.
    if (!wasPlaying) {
        fadeInGain = 0.0f;
        tailRemaining = 0;
        starting = true;
    }
    wasPlaying = true;
    transport.mixerActiveWhileStopped.store(false, std::memory_order_relaxed);

    const GraphSnapshot& g = graph.acquire();
    // Without scratch, the block returns with the device outputs untouched, yet wasPlaying is
    // already set.
    if (!g.scratch)
        return;
    MixScratch& scratch = *g.scratch;
    // Zeroed once per block, before every sub-block, and published once at the end.
    zeroMeters(scratch.workingMeters);
    MidiEventCompact deviceEvents[kMaxDeviceEvents];
    // Drained once per block; only the first sub-block gets the events.
    const int deviceCount = drainDeviceMidi(midiInput, deviceEvents);

    for (std::int64_t o = 0; o < numSamples; o += kMaxSubBlock) {
        const std::int64_t n = std::min<std::int64_t>(numSamples - o, kMaxSubBlock);
        // Reloaded for each sub-block, so a locate between sub-blocks takes effect inside the same
        // device block.
        std::int64_t p = transport.position.load(std::memory_order_acquire);
        const LoopRange loop = loopOf(transport);
        const std::int64_t next = advance(p, n, loop);
        // If a stop arrived since the block began, the position is left as it is.
        if (transport.run.playing()) {
            // A locate stored since the load wins: the advance is dropped and the
            // next sub-block starts at the located position, with a fade-in.
            std::int64_t seen = p;
            transport.position.compare_exchange_strong(seen, next, std::memory_order_acq_rel,
                                                       std::memory_order_acquire);
        }
        // A jump (a locate while playing): fade in, and release the notes held
        // where playback would have gone on, on instruments and on MIDI out;
        // the instruments then start the notes held where it goes on.
        const bool jumped = expectedPosition >= 0 && expectedPosition != p;
        // expectedPosition is where the previous sub-block said playback would go. startTail sets
        // it to -1, so a start is never a jump. For example, a sub-block at 1000 with n 256
        // expects 1256; a locate to 5000 makes p differ, and the notes held at 1256 are released.
        const std::int64_t jumpedFrom = jumped ? expectedPosition : -1;
        if (jumped) {
            fadeInGain = 0.0f;
            releaseMidiOut(g, jumpedFrom, o);
        }
        if (jumped || (starting && o == 0))
            chaseMidiOut(g, p, o);
        // Where the instruments start the notes held at p: a jump, the start,
        // and the loop start after a sub-block that ended at the loop end
        // (a wrap inside a sub-block is the mixer's).
        const bool chase = jumped || (starting && o == 0) || (wrappedAtEnd && p == loop.start);
        // Set when this sub-block ends exactly on the loop end, where advance puts the next
        // sub-block on loop.start. For example, loop 0 to 1024 with p 768 and n 256 gives next 0,
        // and the next sub-block chases at 0.
        wrappedAtEnd = looping(loop) && p < loop.end && p + n == loop.end;
        expectedPosition = next;

        const InputMap in = mapInputs(ins, numIns, o);
        // Handed on with the sub-block's timeline start p, after the input pointers are advanced
        // to offset o.
        io.captureInput(in.count > 0 ? in.ins : nullptr, in.count, p, n);

        OutputMap out = mapOutputs(outs, numOuts, layout, o);
        // Device MIDI goes into the first sub-block only; jumpedFrom and chase tell the mixer what
        // to release and what to restart.
        mixBlockLooped(g, loop, p, scratch.slotTable.data(), out.main, out.count, n, scratch.workingMeters.data(),
                       o == 0 ? deviceEvents : nullptr, o == 0 ? deviceCount : 0, false,
                       out.hasHardware ? &out.hardware : nullptr, pool, nullptr,
                       in.count > 0 ? in.ins : nullptr, in.count, jumpedFrom, chase);

        sendMidiOut(g, loop, p, n, o);

        if (transport.metronome.enabled.load(std::memory_order_acquire)) {
            // Clicks are added on the main pair after the mix, at 0.35 of the metronome gain.
            const ClickOut clicks{out.left(), out.right(),
                                  transport.metronome.gain.load(std::memory_order_acquire) * 0.35f};
            addBeatClicks(grid, transport.metronome.sound.load(std::memory_order_acquire), p, n, clicks);
        }
        previewStep(out.left(), out.right(), n);

        // Per sample, the gain rises by 1/256 from where the last sub-block left it, on every
        // present device channel. From 0 with n 128, the samples get 0 to 127/256 and the next
        // sub-block starts at 0.5.
        if (fadeInGain < 1.0f) {
            const float from = fadeInGain;
            scaleDevice(outs, numOuts, o, n,
                        [from](std::int64_t i) { return std::min(from + static_cast<float>(i) / 256.0f, 1.0f); });
            fadeInGain = std::min(fadeInGain + static_cast<float>(n) * kFadeInStep, 1.0f);
        }
    }
    publishMeters(g, scratch);
}

void BlockProcessor::stoppedBlock(const float* const* ins, int numIns, float* const* outs, int numOuts,
                                  int numSamples, const HardwareLayout* layout) noexcept {
    const GraphSnapshot& g = graph.acquire();
    if (!g.scratch)
        return;
    MixScratch& scratch = *g.scratch;
    // Published meters drop to zero in each stopped block and are filled again only while mixing.
    zeroMeters(scratch.publishedMeters);

    // The first stopped block after playback starts the tail.
    if (wasPlaying)
        startTail(g);

    // Live means a track with live MIDI input and an instrument, or, when inputs exist, a track
    // whose input channel the device has.
    bool live = false;
    for (const RenderTrack& track : g.tracks)
        if (track.liveMidiInput && track.instrument) {
            live = true;
            break;
        }
    if (!live && ins != nullptr)
        for (const RenderTrack& track : g.tracks)
            if (track.inputChannel >= 0 && track.inputChannel < numIns) {
                live = true;
                break;
            }
    // The mixer runs while stopped for live input or an unfinished tail, and the transport is told
    // which.
    const bool mixing = live || tailRemaining > 0;
    transport.mixerActiveWhileStopped.store(mixing, std::memory_order_relaxed);

    // Count-in and preview write to the whole block's main pair, even when nothing is mixed.
    const OutputMap whole = mapOutputs(outs, numOuts, layout, 0);
    if (mixing) {
        mixStopped(g, live, ins, numIns, outs, numOuts, numSamples, layout);
        endTailWhenSilent(outs, numOuts, numSamples);
        publishMeters(g, scratch);
    }

    countInStep(whole.left(), whole.right(), numSamples);
    previewStep(whole.left(), whole.right(), numSamples);
}

void BlockProcessor::startTail(const GraphSnapshot& g) noexcept {
    wasPlaying = false;
    wrappedAtEnd = false;
    // The tail goes on from where playback would have gone, or from the transport position when
    // that is unknown.
    tailPosition = expectedPosition >= 0 ? expectedPosition : transport.position.load(std::memory_order_acquire);
    expectedPosition = -1;
    const double rate = grid.sampleRate;
    // Two seconds: 96000 samples at 48000 Hz. The same count is the fallback for a rate that is
    // zero, negative or not finite.
    tailRemaining = rate > 0.0 && std::isfinite(rate) ? static_cast<std::int64_t>(2.0 * rate) : 96000;
    tailElapsed = 0;
    // Instruments and carried note-ons are stopped. The MIDI out all-notes-off goes once for each
    // MIDI out track, always at offset 0.
    for (const RenderTrack& track : g.tracks) {
        if (track.instrument)
            track.instrument->allNotesOff();
        if (track.midiCarry)
            track.midiCarry->dropPlaybackNoteOns();
        if (track.midiOut && midiOut)
            io.midiAllNotesOff(0);
    }
}

void BlockProcessor::mixStopped(const GraphSnapshot& g, bool live, const float* const* ins, int numIns,
                                float* const* outs, int numOuts, int numSamples,
                                const HardwareLayout* layout) noexcept {
    MixScratch& scratch = *g.scratch;
    MidiEventCompact deviceEvents[kMaxDeviceEvents];
    const int deviceCount = drainDeviceMidi(midiInput, deviceEvents);
    zeroMeters(scratch.workingMeters);
    const std::int64_t p0 = transport.position.load(std::memory_order_acquire);
    bool first = true;
    // Each pass mixes n samples, and o advances by n until the block is done or nothing is left to
    // mix.
    for (std::int64_t o = 0; o < numSamples;) {
        const std::int64_t rem = tailRemaining;
        // With the tail over and no live input, the rest of the block is not mixed.
        if (rem < 1 && !live)
            break;
        std::int64_t n = std::min<std::int64_t>(numSamples - o, kMaxSubBlock);
        bool skipClips = true;
        ClipFade fade;
        bool faded = false;
        std::int64_t position = tailPosition;
        // Live input only: mixed at the transport position, clips skipped, in full sub-blocks.
        if (rem < 1) {
            position = p0;
        } else if (tailElapsed >= kClipFadeSamples) {
            // Past the clip fade: clips are skipped and n is held to the tail that is left.
            n = std::min(n, rem);
        } else {
            // Inside the first 512 tail samples, clips still play, faded from 1 - elapsed/512 to 1
            // - (elapsed + n)/512, and n stops at 512 so the fade ends there. Elapsed 0 and n 256
            // fade from 1 to 0.5; the next pass fades from 0.5 to 0.
            n = std::min({n, kClipFadeSamples - tailElapsed, rem});
            skipClips = false;
            faded = true;
            fade = ClipFade{1.0f - static_cast<float>(tailElapsed) / 512.0f,
                            1.0f - static_cast<float>(tailElapsed + n) / 512.0f};
        }
        const LoopRange loop = loopOf(transport);
        const InputMap in = mapInputs(ins, numIns, o);
        OutputMap out = mapOutputs(outs, numOuts, layout, o);
        mixBlockLooped(g, loop, position, scratch.slotTable.data(), out.main, out.count, n,
                       scratch.workingMeters.data(), first ? deviceEvents : nullptr, first ? deviceCount : 0,
                       skipClips, out.hasHardware ? &out.hardware : nullptr, pool, faded ? &fade : nullptr,
                       in.count > 0 ? in.ins : nullptr, in.count);
        first = false;
        if (rem >= 1) {
            // Starts once the sub-block reaches into the last 2048 tail samples. The gain is (rem
            // - i)/2048, at most 1, so rem 1024 starts at 0.5. Live input skips this fade.
            if (!live && rem - n < kTailFadeSamples)
                scaleDevice(outs, numOuts, o, n, [rem](std::int64_t i) {
                    return std::min(static_cast<float>(rem - i) / 2048.0f, 1.0f);
                });
            // Live-only passes leave the tail counters alone.
            tailElapsed += n;
            tailRemaining = rem - n;
            tailPosition += n;
        }
        o += n;
    }
}

// Does nothing before the clip fade ends. After that, the tail ends at once when there are no
// outputs, or when no sample of the first 16 device channels in the whole block reaches 1e-5.
void BlockProcessor::endTailWhenSilent(float* const* outs, int numOuts, int numSamples) noexcept {
    if (tailRemaining < 1 || tailElapsed < kClipFadeSamples)
        return;
    if (numOuts < 1 || outs == nullptr) {
        tailRemaining = 0;
        return;
    }
    float peak = 0.0f;
    const int count = std::min(numOuts, kMaxOuts);
    for (int k = 0; k < count; ++k)
        if (outs[k] != nullptr)
            for (int i = 0; i < numSamples; ++i)
                peak = std::max(peak, std::fabs(outs[k][i]));
    if (peak < 1e-5f)
        tailRemaining = 0;
}

void BlockProcessor::countInStep(float* left, float* right, std::int64_t numSamples) noexcept {
    // The run word is read once, and the count-down, the clicks and the start all go by that
    // reading.
    const TransportRunState::Word seen = transport.run.load();
    const std::int64_t rem = TransportRunState::countInOf(seen);
    if (rem <= 0 || TransportRunState::playingOf(seen))
        return;
    // The total and beat length were stored before the count-in was started.
    const std::int64_t total = transport.countIn.total.load(std::memory_order_acquire);
    const double spb = transport.countIn.samplesPerBeat.load(std::memory_order_acquire);
    // The count-in samples inside this block: 300 left in a 512-sample block gives 300.
    const std::int64_t m = std::min(rem, numSamples);
    // A command since `seen` (a stop, a new count-in, a play) wins: no clicks, no start.
    if (!transport.run.countDown(seen, m))
        return;
    // A zero-length block still counts down, by 0, but adds no clicks.
    if (numSamples >= 1) {
        const ClickOut clicks{left, right, transport.metronome.gain.load(std::memory_order_acquire) * 0.35f};
        // Clicks start total - rem samples into the count-in, the part already counted off.
        addCountInClicks(transport.metronome.sound.load(std::memory_order_acquire), grid.sampleRate, grid.numerator,
                         spb, total - rem, m, clicks);
    }
}

void BlockProcessor::previewStep(float* left, float* right, std::int64_t numSamples) noexcept {
    // -1 means no preview; otherwise q is the next sample of the click.
    std::int64_t q = transport.metronome.previewPosition.load(std::memory_order_acquire);
    if (q < 0)
        return;
    const int sound = transport.metronome.sound.load(std::memory_order_acquire);
    const double rate = grid.sampleRate;
    // Without a usable rate the length is 0, so the preview ends at once.
    const std::int64_t len = rate > 0.0 && std::isfinite(rate) ? clickLength(sound, rate) : 0;
    const std::int64_t start = q;
    if (q < len && numSamples > 0) {
        // With no main pair, the click still advances, silently.
        if (left == nullptr && right == nullptr) {
            q = std::min(q + numSamples, len);
        } else {
            const ClickOut clicks{left, right, transport.metronome.gain.load(std::memory_order_acquire) * 0.35f};
            for (std::int64_t i = 0; i < numSamples && q < len; ++i, ++q) {
                const float v = clickVoice(sound, true, q, rate) * clicks.level;
                if (left != nullptr)
                    left[i] += v;
                if (right != nullptr)
                    right[i] += v;
            }
        }
    }
    // A new preview requested meanwhile ("transport.setMetronome") wins.
    std::int64_t expected = start;
    // Stores the new position, or -1 once the click is done. For example, len 4800, q 4700 and a
    // 256-sample block write 100 samples and store -1. If the value changed since start, the store
    // fails and the newer value stays.
    transport.metronome.previewPosition.compare_exchange_strong(expected, q < len ? q : -1, std::memory_order_acq_rel,
                                                        std::memory_order_acquire);
}

void BlockProcessor::sendTrackWindow(const RenderTrack& track, std::int64_t from, std::int64_t to,
                                     std::int64_t offset) noexcept {
    const auto& ev = track.midiEvents;
    // lower_bound needs the events sorted by sample. The window is [from, to), and each event is
    // placed at offset plus its distance from `from`.
    auto it = std::lower_bound(ev.begin(), ev.end(), from,
                               [](const RenderTrack::TimedMidiEvent& e, std::int64_t s) { return e.sample < s; });
    for (; it != ev.end() && it->sample < to; ++it) {
        const std::int64_t at = offset + (it->sample - from);
        if (it->isCc)
            io.midiController(it->number, it->value, at);
        else if (it->on)
            io.midiNoteOn(it->number, it->value, at);
        else
            io.midiNoteOff(it->number, at);
    }
}

void BlockProcessor::releaseMidiOut(const GraphSnapshot& g, std::int64_t at, std::int64_t o) noexcept {
    if (!midiOut)
        return;
    for (const RenderTrack& track : g.tracks) {
        if (!track.midiOut)
            continue;
        // Every note held at `at` gets a note-off at offset o; the scan runs over 256 note
        // numbers.
        const HeldNotes held = heldNotesAt(track, at);
        for (int note = 0; note < 256; ++note)
            if (held.test(note))
                io.midiNoteOff(static_cast<std::uint8_t>(note), o);
    }
}

void BlockProcessor::chaseTrackOut(const RenderTrack& track, std::int64_t at, std::int64_t o) noexcept {
    ChasedMidi chased;
    chasedMidiAt(track, at, chased);
    // Controllers go out before notes, so restarted notes sound under the chased controller
    // values. A controller of -1 was never set, and a velocity of 0 marks a note not held.
    for (int k = 0; k < 256; ++k)
        if (chased.controller[k] >= 0)
            io.midiController(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(chased.controller[k]), o);
    for (int note = 0; note < 256; ++note)
        if (chased.velocity[note] > 0)
            io.midiNoteOn(static_cast<std::uint8_t>(note), chased.velocity[note], o);
}

void BlockProcessor::chaseMidiOut(const GraphSnapshot& g, std::int64_t at, std::int64_t o) noexcept {
    if (!midiOut)
        return;
    for (const RenderTrack& track : g.tracks)
        if (track.midiOut)
            chaseTrackOut(track, at, o);
}

void BlockProcessor::sendMidiOut(const GraphSnapshot& g, const LoopRange& loop, std::int64_t p, std::int64_t n,
                                 std::int64_t o) noexcept {
    bool any = false;
    for (const RenderTrack& track : g.tracks)
        any = any || track.midiOut;
    if (!any || !midiOut)
        return;
    // A sub-block that ends exactly on the loop end also counts as wrapping, so its note-offs and
    // chase land at the offset right after it.
    const bool wraps = looping(loop) && p < loop.end && loop.end <= p + n;
    for (const RenderTrack& track : g.tracks) {
        if (!track.midiOut)
            continue;
        if (!wraps) {
            sendTrackWindow(track, p, p + n, o);
            continue;
        }
        // The same windows the mixer plays: up to the loop end, then from the
        // loop start on; at every wrap the notes held there are released, and
        // those held at the loop start start.
        std::int64_t pos = p;
        std::int64_t rest = n;
        std::int64_t offset = o;
        while (rest >= 1) {
            // Example: loop 0 to 1000, p 900 and n 256 send events 900 to 1000 at o, note-offs and
            // the chase at o + 100, then events 0 to 156 from o + 100. A step longer than the loop
            // wraps again.
            const std::int64_t seg = pos < loop.end ? std::min(loop.end - pos, rest) : rest;
            sendTrackWindow(track, pos, pos + seg, offset);
            offset += seg;
            if (pos < loop.end && pos + seg == loop.end) {
                const HeldNotes held = heldNotesAt(track, loop.end);
                for (int note = 0; note < 256; ++note)
                    if (held.test(note))
                        io.midiNoteOff(static_cast<std::uint8_t>(note), offset);
                pos = loop.start;
                chaseTrackOut(track, pos, offset);
            } else {
                pos += seg;
            }
            rest -= seg;
        }
    }
}

} // namespace quenlar::engine
