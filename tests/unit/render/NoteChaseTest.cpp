// What a track's MIDI clips hold at a position (ChasedMidi), and where a
// replay of them must start so that an instrument holds there what a play
// from far earlier holds.
#include "engine/render/NoteChase.h"
#include "tests/unit/render/MixFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

using namespace quenlar::engine;
using namespace quenlar::engine::testing;

namespace {

using Event = RenderTrack::TimedMidiEvent;

RenderTrack trackWith(std::vector<Event> events) {
    RenderTrack t = trackOf("t");
    std::stable_sort(events.begin(), events.end(), Event::before);
    t.midiEvents = std::move(events);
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

TEST(NoteChase, ReplayStartsAtTheStretchOfNotesThatSoundsOrRecentlyEnded) {
    // Stretches: 60 [100, 300) alone; 62 [5000, 6000) and 64 [5500, 7000)
    // overlapping; 65 [7500, 8000) 500 after them; 67 [20000, 30000).
    // Controllers play no part.
    const RenderTrack t = trackWith({on(100, 60, 1), off(300, 60), on(5000, 62, 1), off(6000, 62), on(5500, 64, 1),
                                     off(7000, 64), on(7500, 65, 1), off(8000, 65), on(20000, 67, 1), off(30000, 67),
                                     cc(4000, 1, 1)});
    const std::int64_t quiet = 1000;
    for (const auto& [at, origin] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 0},          // nothing played yet
             {100, 100},      // the first note starts there: it plays from there itself
             {200, 100},      // inside it
             {1299, 100},     // its release may still ring
             {1300, 1300},    // quiet long enough
             {5000, 5000},
             {5800, 5000},    // two notes overlapping
             {7200, 5000},    // after them, within the quiet time
             {7600, 5000},    // a note 500 after them: one stretch with them
             {8999, 5000},
             {9000, 9000},
             {25000, 20000},
             {40000, 40000}}) {
        EXPECT_EQ(replayOrigin(t, at, quiet), origin) << at;
    }
    EXPECT_EQ(replayOrigin(trackOf("empty"), 500, quiet), 500);
}
