// What a track's MIDI clips hold at a position (ChasedMidi, HeldNotes), found
// through the track's MIDI index, and what an offline job's instrument replays
// so that it holds there what a play from far earlier holds.
#include "engine/dsp/SynthDsp.h"
#include "engine/render/NoteChase.h"
#include "engine/render/NoteReplay.h"
#include "tests/unit/render/MixFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <tuple>

using namespace quenlar::engine;
using namespace quenlar::engine::testing;

namespace {

using Event = RenderTrack::TimedMidiEvent;

RenderTrack trackWith(std::vector<Event> events) {
    RenderTrack t = trackOf("t");
    std::stable_sort(events.begin(), events.end(), Event::before);
    t.midiEvents = std::move(events);
    t.midiIndex.build(t.midiEvents);
    return t;
}

Event on(std::int64_t at, int note, int velocity) {
    return {at, true, static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(velocity), false};
}
Event off(std::int64_t at, int note) { return {at, false, static_cast<std::uint8_t>(note), 0, false}; }
Event cc(std::int64_t at, int number, int value) {
    return {at, true, static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(value), true};
}

} // namespace

TEST(NoteChase, HeldNotesWithTheirVelocitiesAndTheControllersLastValues) {
    // 60 from 100 to 1000 (velocity 90); 62 from 200 to 500; 64 from 500 to
    // 800 (velocity 30), then again from 800 to 1200 (velocity 70); 65 twice
    // over, from 300 and 400 to 600 and 700; controller 7 at 50 (10) and 600
    // (20); controller 64 at 500 (127).
    const RenderTrack t = trackWith({on(100, 60, 90), off(1000, 60), on(200, 62, 80), off(500, 62), on(500, 64, 30),
                                     off(800, 64), on(800, 64, 70), off(1200, 64), on(300, 65, 11), on(400, 65, 12),
                                     off(600, 65), off(700, 65), cc(50, 7, 10), cc(600, 7, 20), cc(500, 64, 127)});
    struct Case {
        std::int64_t at;
        std::vector<std::pair<int, int>> notes; // (note, velocity)
        std::vector<std::pair<int, int>> controllers;
    };
    // At a position the events there are not yet played, but a note that ends there is not held.
    for (const Case& c : {Case{0, {}, {}}, Case{100, {}, {{7, 10}}}, Case{101, {{60, 90}}, {{7, 10}}},
                          Case{500, {{60, 90}, {65, 12}}, {{7, 10}}},
                          Case{501, {{60, 90}, {64, 30}, {65, 12}}, {{7, 10}, {64, 127}}},
                          Case{650, {{60, 90}, {64, 30}, {65, 12}}, {{7, 20}, {64, 127}}},
                          Case{800, {{60, 90}}, {{7, 20}, {64, 127}}},
                          Case{900, {{60, 90}, {64, 70}}, {{7, 20}, {64, 127}}},
                          Case{1100, {{64, 70}}, {{7, 20}, {64, 127}}}, Case{5000, {}, {{7, 20}, {64, 127}}}}) {
        ChasedMidi chased;
        chasedMidiAt(t, c.at, chased);
        std::vector<std::pair<int, int>> notes, controllers;
        for (int k = 0; k < 256; ++k) {
            if (chased.velocity[k] > 0)
                notes.emplace_back(k, chased.velocity[k]);
            if (chased.controller[k] >= 0)
                controllers.emplace_back(k, chased.controller[k]);
        }
        EXPECT_EQ(notes, c.notes) << c.at;
        EXPECT_EQ(controllers, c.controllers) << c.at;
    }
}

TEST(NoteChase, TheIndexGivesWhatAScanOfEveryEventBeforeGives) {
    // A long track (many index strides) of overlapping notes and controllers,
    // probed at every event time and between: against a plain count of the
    // events before each position.
    std::mt19937 random(7);
    std::vector<Event> events;
    for (int k = 0; k < 3000; ++k) {
        const std::int64_t at = 37 * k + static_cast<std::int64_t>(random() % 30);
        const int note = 40 + static_cast<int>(random() % 12);
        events.push_back(on(at, note, 1 + static_cast<int>(random() % 127)));
        events.push_back(off(at + 20 + static_cast<std::int64_t>(random() % 400), note));
        if (k % 5 == 0)
            events.push_back(cc(at, static_cast<int>(random() % 4), static_cast<int>(random() % 128)));
    }
    const RenderTrack t = trackWith(events);
    ASSERT_GT(t.midiEvents.size(), 20 * MidiChaseIndex::kStride);
    for (std::int64_t at = 0; at < 37 * 3000 + 500; at += 53) {
        int open[256] = {}, openBefore[256] = {}, velocity[256] = {}, controller[256];
        std::fill(std::begin(controller), std::end(controller), -1);
        for (const Event& e : t.midiEvents) {
            if (e.sample > at || (e.sample == at && e.on))
                break;
            if (e.isCc) {
                controller[e.number] = e.value;
            } else if (e.on) {
                ++open[e.number];
                velocity[e.number] = e.value;
            } else if (open[e.number] > 0) {
                --open[e.number];
            }
            if (e.sample < at && !e.isCc)
                openBefore[e.number] += e.on ? 1 : (openBefore[e.number] > 0 ? -1 : 0);
        }
        ChasedMidi chased;
        chasedMidiAt(t, at, chased);
        const HeldNotes held = heldNotesAt(t, at);
        for (int k = 0; k < 256; ++k) {
            ASSERT_EQ(chased.velocity[k], open[k] > 0 ? velocity[k] : 0) << at << " note " << k;
            ASSERT_EQ(chased.controller[k], controller[k]) << at << " controller " << k;
            ASSERT_EQ(held.test(k), openBefore[k] > 0) << at << " note " << k;
        }
    }
}

namespace {

// A track with a "synth" at 8000 Hz whose release falls below the voice's
// floor of 1e-4 after ln(1e4) x releaseMs x 8 samples.
constexpr double kRate = 8000.0;
constexpr float kReleaseMs = 100.0f;
const std::int64_t kRelease = static_cast<std::int64_t>(std::log(1e4) * kReleaseMs * kRate / 1000.0); // 7368

RenderTrack synthTrackWith(std::vector<Event> events) {
    RenderTrack t = trackWith(std::move(events));
    auto synth = std::make_shared<SynthDsp>();
    synth->prepare(kRate, 512);
    synth->setParam("releaseMs", kReleaseMs);
    t.instrument = synth;
    return t;
}

std::vector<std::pair<std::int64_t, int>> noteOnsOf(const NoteReplay& replay) {
    std::vector<std::pair<std::int64_t, int>> ons;
    for (const Event& e : replay.events)
        if (!e.isCc && e.on)
            ons.emplace_back(e.sample, e.number);
    return ons;
}

} // namespace

TEST(NoteChase, ReplayPlaysTheNotesWhoseSoundReachesTheStartFromTheirOwnStart) {
    // 60 [0, 1000); 62 [20000, 21000); 64 [21000, 60000) held long; 65 [50000, 51000);
    // 67 [59000, 70000) held across 60000; controller 1 at 100 (5) and 30000 (9).
    const RenderTrack t =
        synthTrackWith({on(0, 60, 10), off(1000, 60), on(20000, 62, 20), off(21000, 62), on(21000, 64, 30),
                        off(60000, 64), on(50000, 65, 40), off(51000, 65), on(59000, 67, 50), off(70000, 67),
                        cc(100, 1, 5), cc(30000, 1, 9)});
    struct Case {
        std::int64_t at;
        std::int64_t origin;
        std::vector<std::pair<std::int64_t, int>> ons;
    };
    for (const Case& c : {
             Case{0, 0, {}},                                // nothing played yet
             Case{500, 0, {{0, 60}}},                       // inside the first note
             Case{1000 + kRelease - 100, 0, {{0, 60}}},     // its release still rings
             Case{1000 + kRelease + 2000, 1000 + kRelease + 2000, {}}, // and no longer
             // 62 rings on after 64 began, 64 is held: 60 long gone.
             Case{21000 + kRelease - 100, 20000, {{20000, 62}, {21000, 64}}},
             // 64 alone is held; 62's release is over.
             Case{40000, 21000, {{21000, 64}}},
             // 64 held, 65 still ringing, 67 not begun.
             Case{51000 + kRelease - 100, 21000, {{21000, 64}, {50000, 65}}},
             // 64 released at 60000 and ringing, 65 gone, 67 held.
             Case{62000, 21000, {{21000, 64}, {59000, 67}}},
         }) {
        const NoteReplay replay = noteReplayTo(t, c.at, kRate);
        EXPECT_EQ(replay.origin, c.origin) << c.at;
        EXPECT_EQ(noteOnsOf(replay), c.ons) << c.at;
        // Every note-off before the start from the origin on, and the
        // controller's last value before the origin first.
        for (const Event& e : t.midiEvents)
            if (!e.isCc && !e.on && e.sample >= replay.origin && e.sample <= c.at && replay.origin < c.at)
                EXPECT_NE(std::find_if(replay.events.begin(), replay.events.end(),
                                       [&](const Event& r) {
                                           return !r.on && r.sample == e.sample && r.number == e.number;
                                       }),
                          replay.events.end())
                    << c.at << " off " << e.sample;
        if (c.origin > 100 && c.origin < c.at) {
            ASSERT_FALSE(replay.events.empty());
            EXPECT_TRUE(replay.events.front().isCc);
            EXPECT_EQ(replay.events.front().sample, c.origin);
            EXPECT_EQ(replay.events.front().value, c.origin > 30000 ? 9 : 5) << c.at;
        }
    }
}

TEST(NoteChase, ReplayLeavesOutNotesWhoseVoiceALaterNoteTook) {
    // Seventeen notes held from 100 apart, on a 16-voice synth: the
    // seventeenth takes the first one's voice, so from then on the first one
    // no longer sounds, though it is held.
    std::vector<Event> events;
    for (int k = 0; k < 17; ++k) {
        events.push_back(on(100 * k, 40 + k, 100));
        events.push_back(off(100000, 40 + k));
    }
    const RenderTrack t = synthTrackWith(events);
    ASSERT_EQ(SynthDsp::kVoices, 16);
    const NoteReplay before = noteReplayTo(t, 1550, kRate);
    EXPECT_EQ(before.origin, 0);
    EXPECT_EQ(noteOnsOf(before).size(), 16u);
    const NoteReplay after = noteReplayTo(t, 1650, kRate);
    EXPECT_EQ(after.origin, 100);
    EXPECT_EQ(noteOnsOf(after).size(), 16u);
    EXPECT_EQ(noteOnsOf(after).front(), (std::pair<std::int64_t, int>{100, 41}));
}

namespace {

// Where a short note of the track's synth, released after `held` samples,
// falls silent, played by the synth itself: a voice adds nothing in the
// sample it ends in, so a note-on finds it free two samples after its last
// sound.
std::int64_t freeAfter(std::int64_t held) {
    std::shared_ptr<IDsp> synth = synthTrackWith({}).instrument;
    std::vector<float> left(512 * 32, 0.0f), right(left.size(), 0.0f); // whole blocks, two seconds
    const MidiEventCompact events[] = {{0, 1, 60, 100, 0}, {static_cast<std::int32_t>(held), 0, 60, 0, 0}};
    for (std::size_t at = 0; at < left.size(); at += 512) {
        float* pair[2] = {left.data() + at, right.data() + at};
        synth->processMidi(pair, 2, 512, at == 0 ? events : nullptr, at == 0 ? 2 : 0);
    }
    std::int64_t last = -1;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (left[i] != 0.0f)
            last = static_cast<std::int64_t>(i);
    return last + 2;
}

} // namespace

TEST(NoteChase, ANoteThatFindsAVoiceJustFallenFreeLeavesTheOldestNoteSounding) {
    // A note held under fifteen short ones released together, on a 16-voice
    // synth: a seventeenth note from the sample their voices fall free on
    // takes one of them; one a sample earlier takes the held note's voice,
    // the oldest. The same before 0 (a clip that starts before the timeline),
    // chased to 0.
    const std::int64_t held = 300;
    const std::int64_t free = 100 + freeAfter(held);
    ASSERT_LT(free, 12000);
    for (const std::int64_t late : {free - 1, free, free + 1}) {
        for (const std::int64_t shift : {std::int64_t{0}, -(late + 100)}) {
            std::vector<Event> events{on(shift, 40, 100), off(shift + 100000, 40)};
            for (int k = 0; k < 15; ++k) {
                events.push_back(on(shift + 100, 60 + k, 100));
                events.push_back(off(shift + 100 + held, 60 + k));
            }
            events.push_back(on(shift + late, 90, 100));
            events.push_back(off(shift + late + 50, 90));
            const NoteReplay replay = noteReplayTo(synthTrackWith(events), shift + late + 100, kRate);
            const auto ons = noteOnsOf(replay);
            const bool keepsHeld = !ons.empty() && ons.front() == std::pair<std::int64_t, int>{shift, 40};
            EXPECT_EQ(keepsHeld, late >= free) << late - free << " from " << shift;
        }
    }
}
