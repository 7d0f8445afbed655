// MIDI device input on the producer side: the ring's capacity and its claim
// shared by two producers, the clamps of the ring entry, what JUCE's input
// callback passes on, and the capture of a MIDI take (only while recording and
// past the count-in, with the values as received).

#include "tests/support/EngineCoreTestAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>

namespace quenlar::engine {
namespace {

using Entry = MidiInputRing::Entry;

// Lists the entries between readIndex and writeIndex without consuming them. The indices are
// free-running uint32 counters, so each slot is the index modulo kSize, and the loop compares with
// != so it still ends correctly after a counter wraps.
std::vector<Entry> ringContents(MidiInputRing& ring) {
    std::vector<Entry> out;
    for (std::uint32_t i = ring.readIndex.load(); i != ring.writeIndex.load(); ++i)
        out.push_back(ring.slots[i % MidiInputRing::kSize]);
    return out;
}

// on and controller are flags stored as numbers, so they are compared as 1 or 0.
void expectEntry(const Entry& e, int on, int number, int value, int controller) {
    EXPECT_EQ(e.on, on);
    EXPECT_EQ(e.number, number);
    EXPECT_EQ(e.value, value);
    EXPECT_EQ(e.controller, controller);
}

TEST(MidiInput, TheRingHoldsTheFirst1024EventsAndDropsTheNext) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    for (int k = 0; k < 1025; ++k)
        access.midiInEvent(true, k % 128, 1 + k % 127, false);
    const std::vector<Entry> held = ringContents(access.midiInputRing());
    ASSERT_EQ(held.size(), 1024u);
    for (int k = 0; k < 1024; ++k)
        expectEntry(held[static_cast<std::size_t>(k)], 1, k % 128, 1 + k % 127, 0);
    // Once the consumer has taken some, later events fit again.
    access.midiInputRing().readIndex.store(2);
    // readIndex 2 and writeIndex 1024 leave 1022 entries in use, so one more fits. writeIndex then
    // reads 1025, which shows the counter keeps rising rather than being reduced to a slot number.
    access.midiInEvent(false, 9, 9, false);
    EXPECT_EQ(access.midiInputRing().writeIndex.load(), 1025u);
    expectEntry(access.midiInputRing().slots[1024 % MidiInputRing::kSize], 0, 9, 9, 0);
}

TEST(MidiInput, RingEntriesAreClampedToMidiRanges) {
    struct Case {
        bool on;
        int number, value;
        bool cc;
        int wantNumber, wantValue;
    };
    // Note entries never carry a value below 1, while controller entries may carry 0; numbers
    // clamp to 0..127 in both.
    const Case cases[] = {
        {true, 60, 100, false, 60, 100},            // as is
        {false, 60, 0, false, 60, 1},               // a note-off carries at least 1
        {true, 60, 0, false, 60, 1},                // so does a note-on
        {true, 128, 128, false, 127, 127},          // above the range
        {true, -1, -1, false, 0, 1},                // below it
        {true, INT_MIN, INT_MAX, false, 0, 127},    // extremes
        {true, 7, 0, true, 7, 0},                   // a controller may be 0
        {false, 300, -40, true, 127, 0},            // its number and value clamp to 0..127
        {true, INT_MAX, INT_MIN, true, 127, 0},
    };
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    // All nine fit in an empty ring, so held[k] lines up with cases[k].
    for (const Case& c : cases)
        access.midiInEvent(c.on, c.number, c.value, c.cc);
    const std::vector<Entry> held = ringContents(access.midiInputRing());
    ASSERT_EQ(held.size(), std::size(cases));
    for (std::size_t k = 0; k < held.size(); ++k) {
        SCOPED_TRACE(k);
        expectEntry(held[k], cases[k].on ? 1 : 0, cases[k].wantNumber, cases[k].wantValue, cases[k].cc ? 1 : 0);
    }
}

TEST(MidiInput, NoteAndInjectionRequestsPushWhatTheyAreGiven) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    ::setenv("QUENLAR_TEST_MODE", "1", 1);
    struct Case {
        const char* method;
        json params;
        Entry want;
    };
    // In the first testInject case the second array element, 5, is not an object and pushes
    // nothing, so one entry is injected and the reply says 1; pitch 200 clamps to 127, and pitch
    // 3.7 becomes 3.
    const Case cases[] = {
        {"note", {{"pitch", 60}}, {1, 60, 100, 0}},
        {"note", {{"pitch", 61}, {"noteOn", false}}, {0, 61, 100, 0}},          // a note-off keeps 100
        {"note", {{"pitch", 62}, {"noteOn", false}, {"velocity", 0}}, {0, 62, 1, 0}},
        {"note", {{"pitch", 63}, {"velocity", 0}}, {1, 63, 1, 0}},
        {"note", {{"pitch", 64}, {"velocity", 500}}, {1, 64, 127, 0}},
        {"note", {{"pitch", 65}, {"velocity", 50.5}}, {1, 65, 100, 0}},         // not an integer: the default
        {"note", {{"pitch", 66}, {"noteOn", "false"}}, {1, 66, 100, 0}},        // not a boolean: a note-on
        {"testInject", {{"events", json::array({{{"pitch", 200}}, 5})}}, {1, 127, 100, 0}},
        {"testInject", {{"events", json::array({{{"noteOn", false}, {"pitch", 3.7}, {"velocity", 0}}})}}, {0, 3, 1, 0}},
        {"testInject", {{"events", json::array({{{"cc", true}, {"pitch", 74}, {"velocity", -5}}})}}, {1, 74, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.dump());
        std::string code, message;
        // Each accepted request must push exactly one entry, found at the slot of the old
        // writeIndex.
        const std::uint32_t before = access.midiInputRing().writeIndex.load();
        const json reply = runMethod(core, std::string("midiin.") + c.method, c.params, code, message);
        EXPECT_EQ(code, "");
        ASSERT_EQ(access.midiInputRing().writeIndex.load(), before + 1);
        const Entry& e = access.midiInputRing().slots[before % MidiInputRing::kSize];
        expectEntry(e, c.want.on, c.want.number, c.want.value, c.want.controller);
        const json want = std::string(c.method) == "note" ? json{{"ok", true}} : json{{"injected", 1}};
        EXPECT_EQ(reply, want);
    }
    // Refused requests push nothing.
    const std::uint32_t before = access.midiInputRing().writeIndex.load();
    // An out-of-range pitch, a pitch given as a string and a missing pitch are all refused with
    // the same code and text.
    for (const json& params : {json{{"pitch", 128}}, json{{"pitch", "60"}}, json::object()}) {
        std::string code, message;
        runMethod(core, "midiin.note", params, code, message);
        EXPECT_EQ(code, "QNL-BRIDGE-0004");
        EXPECT_EQ(message, "note requires pitch: 0-127.");
    }
    std::string code, message;
    // One bad event refuses the whole batch: the valid first event is not pushed either, as the
    // writeIndex check at the end shows.
    runMethod(core, "midiin.testInject", {{"events", json::array({{{"pitch", 1}}, {{"pitch", "2"}}})}}, code, message);
    EXPECT_EQ(code, "QNL-BRIDGE-0004");
    ::setenv("QUENLAR_TEST_MODE", "true", 1);
    runMethod(core, "midiin.testInject", {{"events", json::array({{{"pitch", 1}}})}}, code, message);
    EXPECT_EQ(code, "QNL-BRIDGE-0002");
    EXPECT_EQ(message, "midiin.testInject requires QUENLAR_TEST_MODE=1.");
    ::unsetenv("QUENLAR_TEST_MODE");
    EXPECT_EQ(access.midiInputRing().writeIndex.load(), before);
}

TEST(MidiInput, TwoProducersNeverLoseOrRepeatAnEvent) {
    // Each producer numbers its events 0, 1, 2, ... in the number and value bytes
    // and waits while the ring is full; the consumer must see both sequences
    // complete and in order.
    MidiInputRing ring;
    // Forty thousand events per producer is far more than the ring holds, so producers must wait
    // on a full ring while the consumer drains it.
    constexpr int kPerProducer = 40000;
    std::atomic<int> finished{0};
    auto produce = [&](std::uint8_t producer) {
        for (int k = 0; k < kPerProducer; ++k) {
            // on carries the producer, and k is split into number k % 128 and value (k / 128) %
            // 256; k = 300, for example, gives number 44 and value 2.
            const Entry e{producer, static_cast<std::uint8_t>(k % 128), static_cast<std::uint8_t>((k / 128) % 256), 0};
            // push returns false on a full ring; retrying after a yield means no event is dropped.
            while (!ring.push(e))
                std::this_thread::yield();
        }
        finished.fetch_add(1);
    };
    std::thread a(produce, 0), b(produce, 1);
    int next[2] = {0, 0};
    bool inOrder = true;
    for (bool last = false; !last;) {
        // The flag is read before draining, so the pass that sees both producers finished still
        // drains everything they pushed before that read.
        last = finished.load() == 2;
        // Only this thread writes readIndex, so a relaxed load is enough; the acquire on
        // writeIndex makes the slot contents written before it visible.
        const std::uint32_t r = ring.readIndex.load(std::memory_order_relaxed);
        const std::uint32_t w = ring.writeIndex.load(std::memory_order_acquire);
        for (std::uint32_t i = r; i != w; ++i) {
            const Entry& e = ring.slots[i % MidiInputRing::kSize];
            int& n = next[e.on & 1];
            inOrder = inOrder && e.number == n % 128 && e.value == (n / 128) % 256;
            ++n;
        }
        // The release store hands the read slots back to the producers only after they have been
        // read.
        ring.readIndex.store(w, std::memory_order_release);
    }
    a.join();
    b.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(next[0], kPerProducer);
    EXPECT_EQ(next[1], kPerProducer);
    EXPECT_EQ(ring.writeIndex.load(), ring.readIndex.load());
}

TEST(MidiInput, TheInputCallbackPassesNotesAndControllersOfEveryChannel) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    // Capture is on with punch-in 0, so the same messages are also recorded into the capture.
    access.startMidiCapture(0, {});
    // Pitch wheel, aftertouch, program change, channel pressure, clock and start must all leave
    // the ring empty.
    const juce::MidiMessage ignored[] = {
        juce::MidiMessage::pitchWheel(1, 9000),     juce::MidiMessage::aftertouchChange(1, 60, 50),
        juce::MidiMessage::programChange(2, 5),     juce::MidiMessage::channelPressureChange(3, 40),
        juce::MidiMessage::midiClock(),             juce::MidiMessage::midiStart(),
    };
    for (const juce::MidiMessage& m : ignored)
        access.deliverMidi(m);
    EXPECT_TRUE(ringContents(access.midiInputRing()).empty());

    // Channels 1, 16, 9, 5 and 12 all pass; an entry holds no channel.
    access.deliverMidi(juce::MidiMessage::noteOn(1, 64, static_cast<juce::uint8>(90)));
    access.deliverMidi(juce::MidiMessage::noteOn(16, 65, static_cast<juce::uint8>(0)));
    access.deliverMidi(juce::MidiMessage::noteOff(9, 66, static_cast<juce::uint8>(77)));
    access.deliverMidi(juce::MidiMessage::controllerEvent(5, 7, 0));
    access.deliverMidi(juce::MidiMessage::controllerEvent(12, 74, 127));
    const std::vector<Entry> held = ringContents(access.midiInputRing());
    ASSERT_EQ(held.size(), 5u);
    expectEntry(held[0], 1, 64, 90, 0);
    expectEntry(held[1], 0, 65, 1, 0); // a note-on of velocity 0 is a note-off
    expectEntry(held[2], 0, 66, 1, 0); // the release velocity is not passed on
    expectEntry(held[3], 1, 7, 0, 1);
    expectEntry(held[4], 1, 74, 127, 1);
    // The capture keeps what was passed in: note-offs with 0.
    const std::vector<CapturedMidiEvent> captured = access.capturedMidi();
    ASSERT_EQ(captured.size(), 5u);
    EXPECT_EQ(captured[1].value, 0);
    EXPECT_EQ(captured[2].value, 0);
    EXPECT_FALSE(captured[2].on);
}

TEST(MidiInput, EventsAreCapturedOnlyWhileRecordingPastTheCountIn) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    access.transportPosition().store(100);
    // Not recording: this event reaches the ring only.
    access.midiInEvent(true, 60, 100, false); // not recording

    access.transportRun().startCountIn(4000);
    access.startMidiCapture(0, {});
    // The count-in started before capture, so this event is still not captured.
    access.midiInEvent(true, 61, 100, false); // counting in
    EXPECT_TRUE(access.capturedMidi().empty());

    access.transportRun().play(); // the count-in is over
    access.transportPosition().store(5000);
    // Captured at the transport position, 5000, with the raw values 200 and -3; the ring gets them
    // clamped to 127 and 1, which is held[2].
    access.midiInEvent(true, 200, -3, false);
    access.transportPosition().store(6000);
    access.midiInEvent(false, 200, 0, false);
    // The controller keeps -1 and 999 in the capture, while its ring entry, held[4], becomes 0 and
    // 127.
    access.midiInEvent(true, -1, 999, true);

    access.stopMidiCapture();
    // After the stop this reaches the ring only, which makes six ring entries against three
    // captured.
    access.midiInEvent(true, 62, 100, false);

    const std::vector<CapturedMidiEvent> captured = access.capturedMidi();
    ASSERT_EQ(captured.size(), 3u);
    const CapturedMidiEvent want[] = {{5000, true, 200, -3, false}, {6000, false, 200, 0, false},
                                      {6000, true, -1, 999, true}};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(captured[k].sample, want[k].sample);
        EXPECT_EQ(captured[k].on, want[k].on);
        EXPECT_EQ(captured[k].number, want[k].number);
        EXPECT_EQ(captured[k].value, want[k].value);
        EXPECT_EQ(captured[k].controller, want[k].controller);
    }
    // The ring took every event, recording or not, clamped.
    const std::vector<Entry> held = ringContents(access.midiInputRing());
    ASSERT_EQ(held.size(), 6u);
    expectEntry(held[2], 1, 127, 1, 0);
    expectEntry(held[4], 1, 0, 127, 1);
}

TEST(MidiInput, CaptureFromTwoProducersKeepsEveryEvent) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    access.startMidiCapture(0, {});
    // Numbers from 100000 up mark the second producer, and value k gives each producer's own
    // order.
    auto produce = [&access](int base) {
        for (int k = 0; k < 2000; ++k)
            access.midiInEvent(k % 2 == 0, base + k, k, false);
    };
    std::thread a(produce, 0), b(produce, 100000);
    a.join();
    b.join();
    const std::vector<CapturedMidiEvent> captured = access.capturedMidi();
    // All 4000 events are captured even though the ring, never drained here, holds only 1024 of
    // them.
    ASSERT_EQ(captured.size(), 4000u);
    int last[2] = {-1, -1};
    for (const CapturedMidiEvent& e : captured) {
        const int producer = e.number >= 100000 ? 1 : 0;
        EXPECT_EQ(e.value, last[producer] + 1);
        last[producer] = e.value;
    }
    // The ring kept the first 1024 of them and dropped the rest.
    EXPECT_EQ(access.midiInputRing().writeIndex.load(), 1024u);
}

} // namespace
} // namespace quenlar::engine
