// Real-time code (audio thread and mix workers): no lock, no allocation.
#include "engine/render/InstrumentFeed.h"

#include "engine/dsp/IDsp.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/MidiCarry.h"
#include "engine/render/PlayContextAt.h"

#include <algorithm>

namespace quenlar::engine {

InstrumentFeed::InstrumentFeed(const RenderTrack& track, const InstrumentBlock& block) noexcept
    : track(track), block(block), clipEvents(block.clipEvents != nullptr ? *block.clipEvents : track.midiEvents) {
    n = block.numSamples;
    carry = track.midiCarry.get();
    if (carry != nullptr) {
        // A jump releases the notes held where the playhead was: the notes
        // playback still owed from there go with them.
        if (block.releaseHeldAt >= 0)
            carry->dropPlaybackNoteOns();
        carryCount = carry->size();
    }
    readPos = block.position + track.readAheadNow();
    if (track.liveMidiInput && block.deviceEvents != nullptr && block.numDeviceEvents >= 1)
        deviceCount = std::min(block.numDeviceEvents, kMaxMidiEventsPerCall);
    if (block.clipsPlay) {
        const auto byStart = [](const TimedMidiEvent& e, std::int64_t s) { return e.sample < s; };
        const auto& ev = clipEvents;
        clipNext = static_cast<std::size_t>(std::lower_bound(ev.begin(), ev.end(), readPos, byStart) - ev.begin());
        clipEnd = static_cast<std::size_t>(std::lower_bound(ev.begin(), ev.end(), readPos + n, byStart) - ev.begin());
        if (block.wrapsAfter)
            held = heldNotesAt(track, readPos + n);
        if (block.chase) {
            chasedMidiAt(track, readPos, chased);
            chaseCursor = 0;
        }
    }
    if (block.releaseHeldAt >= 0)
        released = heldNotesAt(track, block.releaseHeldAt + track.readAheadNow());
}

void InstrumentFeed::run(float* const* pair) noexcept {
    IDsp& instrument = *track.instrument;
    // The first block of a new carry (the track's instrument is new to it, or
    // comes back after a freeze, a wait for its plugin or a session load):
    // notes the instrument still sounds from before belong to no graph now.
    if (carry != nullptr && carry->begin())
        instrument.allNotesOff();
    MidiEventCompact buffer[kMaxMidiEventsPerCall];
    int count = 0;
    std::int64_t pieceStart = 0;
    for (;;) {
        while (count < kMaxMidiEventsPerCall && hasNext())
            buffer[count++] = take(pieceStart);
        if (!hasNext()) {
            process(instrument, pair, pieceStart, n, buffer, count);
            if (carry != nullptr)
                carry->dropFront(carryNext);
            return;
        }
        // Cut before the first event that did not fit; events already taken
        // at that offset move on with it (all of them when they all sit there:
        // the piece then ends where they start).
        std::int64_t cut = peekOffset();
        int keep = count;
        while (keep > 0 && pieceStart + buffer[keep - 1].offset >= cut)
            --keep;
        if (keep == 0 && cut <= pieceStart) {
            if (pieceStart == n - 1) {
                // More events than one call takes on the block's last sample: the
                // rest goes to the next block's first sample. Without room for them
                // there, note-offs go first and only the rest may drop.
                if (carryRest()) {
                    process(instrument, pair, pieceStart, n, buffer, count);
                    return;
                }
                lastSample(instrument, pair, buffer, count);
                return;
            }
            // Every taken event sits at the piece start: pass them and move one sample on.
            cut = pieceStart + 1;
            keep = count;
        }
        process(instrument, pair, pieceStart, cut, buffer, keep);
        int carried = 0;
        for (int k = keep; k < count; ++k) {
            MidiEventCompact e = buffer[k];
            e.offset = static_cast<std::int32_t>(std::max<std::int64_t>(0, pieceStart + e.offset - cut));
            buffer[carried++] = e;
        }
        count = carried;
        pieceStart = cut;
    }
}

// The events left after a full last sample, in order, into the carry for the
// next block: false (nothing moved) without a carry or room in it.
bool InstrumentFeed::carryRest() noexcept {
    if (carry == nullptr)
        return false;
    // What is left: the carried events not yet played, then every other source.
    int rest = carryCount - carryNext + deviceCount - deviceNext + static_cast<int>(clipEnd - clipNext);
    for (int k = releasedNext(); k < 256; k = nextOf(released, k + 1))
        ++rest;
    for (int k = chaseNext(); k < kChaseEnd; ++k)
        if ((k < 256 && chased.controller[k] >= 0) || (k >= 256 && chased.velocity[k - 256] != 0))
            ++rest;
    for (int k = heldNext(); k < 256; k = nextOf(held, k + 1))
        ++rest;
    if (rest > MidiCarry::kCapacity) {
        carry->countOverflow();
        return false;
    }
    carry->dropFront(carryNext);
    carryCount = carry->size();
    // The carried events left are now the carry's first ones: they stay, the rest follow.
    carryNext = carryCount;
    while (hasNext()) {
        const bool device = releasedNext() >= 256 && chaseNext() >= kChaseEnd && deviceNext < deviceCount;
        carry->push(take(n - 1), device);
    }
    return true;
}

// The last sample's call when its events exceed one call: every distinct note-off
// (one per note number, so they always fit) first, then the other events while room is left.
void InstrumentFeed::lastSample(IDsp& instrument, float* const* pair, MidiEventCompact* buffer, int count) noexcept {
    MidiEventCompact taken[kMaxMidiEventsPerCall];
    for (int k = 0; k < count; ++k)
        taken[k] = buffer[k];
    const int releasedAt = releasedCursor;
    const int chaseAt = chaseCursor;
    const int deviceAt = deviceNext;
    const std::size_t clipAt = clipNext;
    const int heldAt = heldCursor;
    const int carryAt = carryNext;
    HeldNotes offs;
    int filled = 0;
    const auto isOff = [](const MidiEventCompact& e) { return e.isCc == 0 && (e.on == 0 || e.value == 0); };
    for (int pass = 0; pass < 2; ++pass) {
        releasedCursor = releasedAt;
        chaseCursor = chaseAt;
        deviceNext = deviceAt;
        clipNext = clipAt;
        heldCursor = heldAt;
        carryNext = carryAt;
        for (int k = 0; filled < kMaxMidiEventsPerCall; ++k) {
            MidiEventCompact e;
            if (k < count)
                e = taken[k];
            else if (hasNext())
                e = take(n - 1);
            else
                break;
            if (pass == 0 && isOff(e)) {
                if (offs.test(e.number))
                    continue;
                offs.set(e.number);
                buffer[filled++] = e;
            } else if (pass == 1 && !isOff(e)) {
                buffer[filled++] = e;
            }
        }
    }
    for (int k = 0; k < filled; ++k)
        buffer[k].offset = 0;
    process(instrument, pair, n - 1, n, buffer, filled);
    if (carry != nullptr)
        carry->dropFront(carryNext);
}

bool InstrumentFeed::hasNext() const noexcept {
    return carryNext < carryCount || releasedNext() < 256 || chaseNext() < kChaseEnd || deviceNext < deviceCount ||
           clipNext < clipEnd || heldNext() < 256;
}

int InstrumentFeed::chaseNext() const noexcept {
    int k = chaseCursor;
    while (k < 256 && chased.controller[k] < 0)
        ++k;
    while (k >= 256 && k < kChaseEnd && chased.velocity[k - 256] == 0)
        ++k;
    return k;
}

int InstrumentFeed::nextOf(const HeldNotes& notes, int from) noexcept {
    int note = from;
    while (note < 256 && !notes.test(note))
        ++note;
    return note;
}

// Offset within the block of the next event.
std::int64_t InstrumentFeed::peekOffset() const noexcept {
    if (carryNext < carryCount || releasedNext() < 256 || chaseNext() < kChaseEnd || deviceNext < deviceCount)
        return 0;
    if (clipNext < clipEnd)
        return clipEvents[clipNext].sample - readPos;
    return n - 1;
}

MidiEventCompact InstrumentFeed::take(std::int64_t pieceStart) noexcept {
    MidiEventCompact e;
    std::int64_t offset = 0;
    if (carryNext < carryCount) {
        // Owed from the block before: first, at the block's first sample.
        e = carry->event(carryNext++);
    } else if (const int note = releasedNext(); note < 256) {
        // A note the instrument held where the playhead jumped from: off before anything else.
        releasedCursor = note + 1;
        e.on = 0;
        e.number = static_cast<std::uint8_t>(note);
        e.value = 0;
        e.isCc = 0;
    } else if (const int k = chaseNext(); k < kChaseEnd) {
        // What the clips hold where playback starts: controllers, then the held notes.
        chaseCursor = k + 1;
        e.on = 1;
        e.isCc = k < 256 ? 1 : 0;
        e.number = static_cast<std::uint8_t>(k < 256 ? k : k - 256);
        e.value = k < 256 ? static_cast<std::uint8_t>(chased.controller[k]) : chased.velocity[k - 256];
    } else if (deviceNext < deviceCount) {
        e = block.deviceEvents[deviceNext++];
    } else if (clipNext < clipEnd) {
        const TimedMidiEvent& t = clipEvents[clipNext++];
        e.on = t.on ? 1 : 0;
        e.number = t.number;
        e.value = t.value;
        e.isCc = t.isCc ? 1 : 0;
        offset = t.sample - readPos;
    } else {
        const int note = heldNext();
        heldCursor = note + 1;
        e.on = 0;
        e.number = static_cast<std::uint8_t>(note);
        e.value = 0;
        e.isCc = 0;
        offset = n - 1;
    }
    e.offset = static_cast<std::int32_t>(std::max<std::int64_t>(0, offset - pieceStart));
    return e;
}

void InstrumentFeed::process(IDsp& instrument, float* const* pair, std::int64_t from, std::int64_t to,
             const MidiEventCompact* events, int count) const noexcept {
    float* piece[2] = {pair[0] + from, pair[1] + from};
    instrument.setPlayContext(playContextAt(*block.snapshot, readPos + from));
    instrument.processMidi(piece, 2, static_cast<int>(to - from), events, count);
}

void playInstrumentBlock(const GraphSnapshot& snapshot, int t, std::int64_t position, float* const* pair,
                         std::int64_t numSamples, const std::vector<TimedMidiEvent>& events) noexcept {
    std::fill(pair[0], pair[0] + numSamples, 0.0f);
    std::fill(pair[1], pair[1] + numSamples, 0.0f);
    const RenderTrack& track = snapshot.tracks[static_cast<std::size_t>(t)];
    if (!track.instrument || numSamples < 1)
        return;
    InstrumentBlock block;
    block.snapshot = &snapshot;
    block.position = position;
    block.numSamples = numSamples;
    block.clipEvents = &events;
    InstrumentFeed(track, block).run(pair);
}

} // namespace quenlar::engine
