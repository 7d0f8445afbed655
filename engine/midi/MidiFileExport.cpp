/*
 * Builds a single-track MIDI file of format 0 from every note of every "midi" clip in the session
 * and writes it for exportMidi. collectEvents turns each note into a note-on and a note-off at
 * absolute sample positions, converts them to ticks with midiTick through the session's tempo map,
 * and sorts them. buildMidiFile walks the sorted events once, slots in the tempo changes from the
 * map at their ticks, and writes each event as a delta from the one before. exportMidiFile refuses
 * a session without notes and replaces the target file as a whole.
 */
#include "engine/midi/MidiFileExport.h"

#include "bridge/ErrorCodes.h"
#include "bridge/Params.h"
#include "engine/command/Command.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/midi/MidiMessages.h"
#include "engine/platform/FileReplacement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenlar::engine {
namespace {

// One note event before writing; velocity 0 for a note-off.
struct RawEvent {
    std::int64_t tick = 0;
    bool on = false;
    int pitch = 0;
    int velocity = 0;
};

using Bytes = std::vector<std::uint8_t>;

// Big-endian, as the header and chunk lengths need: 6 becomes 00 00 00 06.
void writeU32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void writeU16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// A delta time as a variable-length quantity of its low 28 bits.
void writeDelta(Bytes& out, std::int64_t delta) {
    // Only 28 bits fit in four 7-bit groups. Example: 200 splits into groups 0x48 and 0x01 and is
    // written as 0x81 0x48.
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<std::uint64_t>(delta) & 0x0FFFFFFFu);
    std::uint8_t groups[4];
    int count = 0;
    std::uint32_t rest = v;
    // do-while, so a zero delta still writes one 0x00 byte.
    do {
        groups[count++] = static_cast<std::uint8_t>(rest & 0x7F);
        rest >>= 7;
    } while (rest != 0);
    // Groups go out most significant first, with the high bit set on all but the last.
    while (count > 1)
        out.push_back(static_cast<std::uint8_t>(groups[--count] | 0x80));
    out.push_back(groups[0]);
}

// Microseconds per quarter note, rounded halves away from zero, in 24 bits.
void writeTempoBytes(Bytes& out, double bpm) {
    // 120 bpm gives 500000 microseconds.
    const double micros = std::round(60'000'000.0 / bpm);
    // A result that is infinite (bpm 0), negative or at least 2^32 becomes 0xFFFFFF; otherwise the
    // low three bytes of v are written.
    const std::uint32_t v = std::isfinite(micros) && micros >= 0.0 && micros < 4294967296.0
                                ? static_cast<std::uint32_t>(micros)
                                : 0xFFFFFFu;
    // Tempo meta event FF 51 03 and its three bytes; the caller writes the delta before it.
    out.insert(out.end(), {0xFF, 0x51, 0x03, static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v)});
}

void writeTempoEvent(Bytes& out, std::int64_t& previousTick, std::int64_t tick, double bpm) {
    writeDelta(out, tick - previousTick);
    previousTick = tick;
    writeTempoBytes(out, bpm);
}

// Keeps the top bit clear; note-on velocity passes lo 1 because velocity 0 would read as a
// note-off.
std::uint8_t dataByte(int v, int lo) { return static_cast<std::uint8_t>(std::clamp(v, lo, 127)); }

std::vector<RawEvent> collectEvents(const Session& session) {
    std::vector<RawEvent> events;
    for (const TrackRecord& track : session.tracks)
        for (const ClipRecord& clip : track.clips) {
            if (clip.kind != "midi")
                continue;
            for (const NoteRecord& note : clip.notes) {
                // Start and end are saturated sums, so a huge clip position or length cannot wrap
                // around.
                const std::int64_t on = saturatingAdd(clip.timelineStartSample, note.startSample);
                events.push_back({midiTick(session, on), true, note.pitch, note.velocity});
                events.push_back({midiTick(session, saturatingAdd(on, note.lengthSamples)), false, note.pitch, 0});
            }
        }
    // At equal ticks note-offs sort first, so a note ending where the next one of the same pitch
    // begins is closed before the new one opens.
    std::sort(events.begin(), events.end(), [](const RawEvent& a, const RawEvent& b) {
        return a.tick != b.tick ? a.tick < b.tick : (!a.on && b.on);
    });
    return events;
}

// The exponent of the largest power of two not above v: 8 gives 3, 6 gives 2, anything below 2
// gives 0.
int log2Floor(int v) {
    int bits = 0;
    while (v >= 2) {
        v >>= 1;
        ++bits;
    }
    return bits;
}

} // namespace

// Beats are summed over tempo segments, each counting its samples up to the position divided by
// samples per beat at its bpm. Example: 48000 Hz at 120 bpm from sample 0 is 24000 samples per
// beat, so position 48000 is 2 beats. An empty map gives tick 0.
std::int64_t midiTick(const Session& session, std::int64_t position) {
    const std::vector<TempoPoint>& map = session.tempoMap;
    double beats = 0.0;
    for (std::size_t i = 0; i < map.size(); ++i) {
        const std::int64_t start = map[i].sample;
        const std::int64_t end = i + 1 < map.size() ? map[i + 1].sample : position;
        const std::int64_t m = std::min(end, position);
        // Segments that start at or after the position add nothing.
        if (m - start > 0)
            beats += static_cast<double>(m - start) / (session.sampleRate * 60.0 / map[i].bpm);
        if (end >= position)
            break;
    }
    // To the nearest tick (halves away from zero): a note stored at the sample
    // nearest a tick lands on that tick, on whichever side of it the sample lies.
    const double ticks = std::round(beats * kMidiFileTicksPerQuarter);
    // Also catches NaN, whose comparison is false; anything beyond int64 saturates to the maximum.
    if (!(ticks < 9.2233720368547758e18))
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ticks);
}

std::vector<std::uint8_t> buildMidiFile(const Session& session, std::size_t& noteEvents) {
    const std::vector<RawEvent> events = collectEvents(session);
    noteEvents = events.size();

    struct TempoChange {
        std::int64_t tick;
        double bpm;
    };
    std::vector<TempoChange> changes;
    // The first point is skipped: the opening tempo written at tick 0 is session.bpm.
    for (std::size_t i = 1; i < session.tempoMap.size(); ++i)
        changes.push_back({midiTick(session, session.tempoMap[i].sample), session.tempoMap[i].bpm});

    Bytes track;
    track.push_back(0x00);
    writeTempoBytes(track, session.bpm);
    // The denominator is stored as a power of two (4 gives 2, 8 gives 3), followed by 24 MIDI
    // clocks per click and 8 thirty-seconds per quarter.
    const int denominator = session.sigDenominator >= 2 ? log2Floor(session.sigDenominator) : 0;
    track.insert(track.end(), {0x00, 0xFF, 0x58, 0x04, static_cast<std::uint8_t>(session.sigNumerator & 0xFF),
                               static_cast<std::uint8_t>(denominator), 0x18, 0x08});
    std::int64_t previousTick = 0;
    std::size_t nextChange = 0;
    for (const RawEvent& event : events) {
        // Changes at or before an event's tick are written first, so a note on a change plays at
        // the new tempo.
        while (nextChange < changes.size() && changes[nextChange].tick <= event.tick) {
            writeTempoEvent(track, previousTick, changes[nextChange].tick, changes[nextChange].bpm);
            ++nextChange;
        }
        writeDelta(track, event.tick - previousTick);
        previousTick = event.tick;
        // Pitch and velocity held to data bytes, so a hand-made project cannot corrupt the file.
        if (event.on)
            track.insert(track.end(), {0x90, dataByte(event.pitch, 0), dataByte(event.velocity, 1)});
        else
            track.insert(track.end(), {0x80, dataByte(event.pitch, 0), 0x00});
    }
    // Tempo changes after the last note are still written.
    for (; nextChange < changes.size(); ++nextChange)
        writeTempoEvent(track, previousTick, changes[nextChange].tick, changes[nextChange].bpm);
    // The end-of-track meta event closes the chunk.
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});

    // Header chunk: length 6, format 0, one track, ticks per quarter note as the division.
    Bytes file{'M', 'T', 'h', 'd'};
    writeU32(file, 6);
    writeU16(file, 0);
    writeU16(file, 1);
    writeU16(file, kMidiFileTicksPerQuarter);
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    writeU32(file, static_cast<std::uint32_t>(track.size()));
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

nlohmann::json exportMidiFile(const Session& session, const nlohmann::json& params, std::string& code,
                              std::string& message) {
    const bridge::Params p(params);
    const nlohmann::json* outPath = p.string("outPath");
    if (outPath == nullptr) {
        code = errors::kBadParams;
        message = midi_msg::kExportMidiRequires;
        return nullptr;
    }
    std::size_t noteEvents = 0;
    const Bytes bytes = buildMidiFile(session, noteEvents);
    // No MIDI notes anywhere means nothing is written.
    if (noteEvents == 0) {
        code = errors::kForbidden;
        message = midi_msg::kNoNotesToExport;
        return nullptr;
    }
    // Written whole to a temporary sibling and renamed over a regular file (or
    // nothing); a device, FIFO, folder or a path with a NUL byte is refused.
    if (writeFileAtomically(outPath->get<std::string>(), bytes.data(), bytes.size()) != FileReplacement::Status::ok) {
        code = errors::kWriteFailed;
        message = midi_msg::kMidiWriteFailed;
        return nullptr;
    }
    // events counts note-ons and note-offs, two per note.
    return {{"outPath", *outPath}, {"events", noteEvents}, {"bytes", bytes.size()}};
}

bool exportMidi(CommandContext& ctx) {
    // On a refusal exportMidiFile returns null with code and message already set.
    return ctx.answer(exportMidiFile(ctx.session, ctx.params.raw(), ctx.code, ctx.message));
}

} // namespace quenlar::engine
