// The MIDI device seam: MidiDevices over a backend written here (devices
// listed, chosen, opened, replaced and closed, with the exact refusals), an
// opened input delivering juce::MidiMessages into the engine's ring, and the
// test backend's log of what an output was sent.

#include "engine/midi_devices/MidiDevices.h"
#include "tests/support/EngineCoreTestAccess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace quenlar::engine {
namespace {

using json = nlohmann::json;
using Direction = MidiDevices::Direction;

// A backend whose devices and failures the test sets; it logs every open and
// every port destruction in order, and keeps each open input's callback.
struct FakeBackend final : MidiDeviceBackend {
    // Shared by the test and the backend: the backend is moved into MidiDevices, so the test reads
    // what happened through this struct, and each port keeps a reference to it, so it must outlive
    // the MidiDevices that uses it.
    struct Log {
        std::vector<std::string> events;
        // Set by each successful openInput and cleared by the Input destructor, so a non-null
        // value means an input port is alive.
        juce::MidiInputCallback* callback = nullptr;
        // Assigned only after MidiDevices is built, because the backend is already owned by it by
        // then; while null, openOutput skips its check.
        const MidiDevices* devices = nullptr; // to look at the live output while opening
        // Stays true unless some openOutput call finds MidiDevices already exposing a live output.
        bool liveNullWhileOpening = true;
    };
    struct Input final : MidiInputPort {
        Input(Log& log, std::string name) : log(log), name(std::move(name)) {}
        // Logging the close here puts port destruction in the same ordered list as the opens,
        // which is how the tests see the replacing order.
        ~Input() override {
            log.events.push_back("close " + name);
            log.callback = nullptr;
        }
        Log& log;
        std::string name;
    };
    struct Output final : MidiOutputPort {
        Output(Log& log, std::string name) : log(log), name(std::move(name)) {}
        ~Output() override { log.events.push_back("close " + name); }
        // Messages are dropped; these tests look only at opening and closing.
        void send(const juce::MidiMessage&, int) noexcept override {}
        Log& log;
        std::string name;
    };

    explicit FakeBackend(Log& log) : log(log) {}
    std::vector<MidiDeviceEntry> inputs() override { return ins; }
    std::vector<MidiDeviceEntry> outputs() override { return outs; }
    // The attempt is logged before the broken check, so a failed open still shows up as an "open"
    // event.
    std::unique_ptr<MidiInputPort> openInput(const MidiDeviceEntry& d, juce::MidiInputCallback& callback) override {
        log.events.push_back("open " + d.name);
        if (d.identifier == broken)
            return nullptr;
        log.callback = &callback;
        return std::make_unique<Input>(log, d.name);
    }
    std::unique_ptr<MidiOutputPort> openOutput(const MidiDeviceEntry& d) override {
        log.events.push_back("open " + d.name);
        // This reads the live output mid-open: it must already be null when a replacement output
        // is being opened.
        if (log.devices != nullptr && log.devices->liveOutput() != nullptr)
            log.liveNullWhileOpening = false;
        if (d.identifier == broken)
            return nullptr;
        return std::make_unique<Output>(log, d.name);
    }

    Log& log;
    // Each entry is an identifier then a name; the "bad" entry is listed like the others but
    // matches broken, so opening it fails.
    std::vector<MidiDeviceEntry> ins{{"i1", "In One"}, {"i2", "In Two"}, {"bad", "In Bad"}};
    std::vector<MidiDeviceEntry> outs{{"o1", "Out One"}, {"o2", "Out Two"}, {"bad", "Out Bad"}};
    std::string broken = "bad";
};

// MidiDevices needs a callback even when no messages are delivered; this one ignores them.
struct NoCallback final : juce::MidiInputCallback {
    void handleIncomingMidiMessage(juce::MidiInput*, const juce::MidiMessage&) override {}
};

struct Call {
    json reply;
    std::string code, message;
};

// Gathers the reply, code and message of one open call so the steps below read as single values.
Call openDevice(MidiDevices& devices, Direction direction, const json& params) {
    Call c;
    c.reply = devices.open(direction, params, c.code, c.message);
    return c;
}

// With both lists empty, every form of params is refused the same way and the backend is never
// asked to open anything, so the log stays empty.
TEST(MidiDevices, WithoutDevicesNothingOpens) {
    FakeBackend::Log log;
    auto backend = std::make_unique<FakeBackend>(log);
    backend->ins.clear();
    backend->outs.clear();
    NoCallback callback;
    MidiDevices devices(std::move(backend), callback);
    for (const auto& [direction, text] : {std::pair{Direction::input, "No MIDI input devices available."},
                                          std::pair{Direction::output, "No MIDI output devices available."}}) {
        EXPECT_EQ(devices.devices(direction), (json{{"devices", json::array()}, {"open", false}, {"openName", ""}}));
        // No params, a string identifier and a non-string identifier: each ends in the same
        // refusal.
        for (const json& params : {json(nullptr), json{{"identifier", "x"}}, json{{"identifier", 7}}}) {
            const Call c = openDevice(devices, direction, params);
            EXPECT_EQ(c.reply, nullptr);
            EXPECT_EQ(c.code, "QNL-AUDIO-0002");
            EXPECT_EQ(c.message, text);
        }
        // Closing when nothing is open still answers with open false.
        EXPECT_EQ(devices.close(direction), (json{{"open", false}}));
    }
    EXPECT_TRUE(log.events.empty());
}

TEST(MidiDevices, ChoosingOpeningAndReplacing) {
    // Each direction gets its own log, backend and MidiDevices, so the event lists do not mix.
    for (const Direction direction : {Direction::input, Direction::output}) {
        const bool in = direction == Direction::input;
        SCOPED_TRACE(in ? "input" : "output");
        const std::string word = in ? "input" : "output";
        const std::string one = in ? "In One" : "Out One", two = in ? "In Two" : "Out Two",
                          bad = in ? "In Bad" : "Out Bad";
        FakeBackend::Log log;
        NoCallback callback;
        MidiDevices devices(std::make_unique<FakeBackend>(log), callback);
        log.devices = &devices;

        const json listed = devices.devices(direction);
        EXPECT_EQ(listed["devices"][1], (json{{"identifier", in ? "i2" : "o2"}, {"name", two}}));
        EXPECT_EQ(listed["devices"].size(), 3u);

        // A non-string identifier is ignored: the first device.
        Call c = openDevice(devices, direction, {{"identifier", 7}});
        EXPECT_EQ(c.reply, (json{{"open", true}, {"name", one}}));
        // An open input shows up as the backend holding the callback, and an open output as
        // MidiDevices exposing a live output.
        EXPECT_EQ(in ? log.callback != nullptr : devices.liveOutput() != nullptr, true);
        EXPECT_EQ(devices.devices(direction)["openName"], one);

        // An unknown identifier changes nothing.
        c = openDevice(devices, direction, {{"identifier", "i9"}});
        EXPECT_EQ(c.code, "QNL-AUDIO-0002");
        EXPECT_EQ(c.message, "Unknown MIDI " + word + ": i9");
        EXPECT_EQ(devices.devices(direction)["openName"], one);

        // Another device replaces the open one: the old closes, the new opens.
        c = openDevice(devices, direction, {{"identifier", in ? "i2" : "o2"}});
        EXPECT_EQ(c.reply, (json{{"open", true}, {"name", two}}));
        EXPECT_EQ(devices.devices(direction)["openName"], two);

        // A device that does not open: afterwards none is open.
        c = openDevice(devices, direction, {{"identifier", "bad"}});
        EXPECT_EQ(c.code, "QNL-AUDIO-0003");
        EXPECT_EQ(c.message, "Cannot open MIDI " + word + ": " + bad);
        EXPECT_EQ(devices.devices(direction)["open"], false);
        EXPECT_EQ(devices.devices(direction)["openName"], "");
        EXPECT_EQ(devices.liveOutput(), nullptr);

        // An input closes before the next opens; an output is replaced once the
        // new one is open, the audio thread having lost the old one first.
        const std::vector<std::string> want =
            in ? std::vector<std::string>{"open " + one, "close " + one, "open " + two, "close " + two, "open " + bad}
               : std::vector<std::string>{"open " + one, "open " + two, "close " + one, "open " + bad, "close " + two};
        // Input: open One, then close One before open Two, then close Two before open Bad. Output:
        // open Two comes before close One, and close Two comes after the failed open Bad. The
        // unknown "i9" adds no event.
        EXPECT_EQ(log.events, want);
        // Across both output openings, liveOutput was null when openOutput ran.
        EXPECT_TRUE(log.liveNullWhileOpening);

        // Null params open the first device again, so the close that follows destroys One and logs
        // its close last.
        openDevice(devices, direction, nullptr);
        EXPECT_EQ(devices.close(direction), (json{{"open", false}}));
        EXPECT_EQ(log.events.back(), "close " + one);
        EXPECT_EQ(devices.liveOutput(), nullptr);
    }
}

// The engine's own MidiDevices gets the fake backend through useBackend, and the device is opened
// through the engine's method dispatch.
TEST(MidiDevices, AnOpenInputFeedsTheEnginesRing) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    FakeBackend::Log log;
    access.midiDevices().useBackend(std::make_unique<FakeBackend>(log));
    std::string code, message;
    EXPECT_EQ(runMethod(core, "midiin.open", {{"identifier", "i2"}}, code, message),
              (json{{"open", true}, {"name", "In Two"}}));
    ASSERT_NE(log.callback, nullptr);
    // Three messages arrive: a note-on (channel 3, note 61, velocity 70), a pitch-wheel and
    // controller 1 with value 0 on channel 1.
    log.callback->handleIncomingMidiMessage(nullptr, juce::MidiMessage::noteOn(3, 61, static_cast<juce::uint8>(70)));
    log.callback->handleIncomingMidiMessage(nullptr, juce::MidiMessage::pitchWheel(3, 100));
    log.callback->handleIncomingMidiMessage(nullptr, juce::MidiMessage::controllerEvent(1, 1, 0));
    MidiInputRing& ring = access.midiInputRing();
    // The unread count is writeIndex minus readIndex; only two entries arrive from three messages,
    // so the pitch-wheel is not stored.
    ASSERT_EQ(ring.writeIndex.load() - ring.readIndex.load(), 2u);
    // Slots are indexed modulo kSize, so these reads work wherever the ring's indices currently
    // stand.
    const MidiInputRing::Entry& note = ring.slots[ring.readIndex.load() % MidiInputRing::kSize];
    const MidiInputRing::Entry& cc = ring.slots[(ring.readIndex.load() + 1) % MidiInputRing::kSize];
    // The note entry holds on 1, number 61, value 70 and controller 0; the controller entry below
    // holds 1, 1, 0 and controller 1.
    EXPECT_EQ((std::vector<int>{note.on, note.number, note.value, note.controller}), (std::vector<int>{1, 61, 70, 0}));
    EXPECT_EQ((std::vector<int>{cc.on, cc.number, cc.value, cc.controller}), (std::vector<int>{1, 1, 0, 1}));
    EXPECT_EQ(runMethod(core, "midiin.close", nullptr, code, message), (json{{"open", false}}));
    // Closing destroyed the input port, and its destructor cleared the callback.
    EXPECT_EQ(log.callback, nullptr);
    EXPECT_EQ(code, "");
}

TEST(MidiDevices, TheTestBackendLogsWhatAnOutputWasSentWhenItCloses) {
    // The stale log is removed first so that lines from an earlier run cannot be counted.
    const std::string path = ::testing::TempDir() + "midi-test-backend.log";
    std::remove(path.c_str());
    NoCallback callback;
    MidiDevices devices(makeTestMidiBackend(path), callback);
    std::string code, message;
    EXPECT_EQ(devices.open(Direction::output, {{"identifier", "test-out-2"}}, code, message),
              (json{{"open", true}, {"name", "Quenlar Test Out 2"}}));
    MidiOutputPort* port = devices.liveOutput();
    ASSERT_NE(port, nullptr);
    port->send(juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(100)), 10);
    // Each blockEnd(256) moves the time base on by 256, so the later send at offset 3 is logged at
    // 256 + 256 + 3 = 515.
    port->blockEnd(256);
    port->blockEnd(256);
    port->send(juce::MidiMessage::allNotesOff(1), 3);
    devices.close(Direction::output);
    // The file is read only after the close, which is when this backend writes its log.
    std::ifstream log(path);
    std::vector<json> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    // 0x90 is a note-on on channel 1; the second line's 0xB0 123 0 is what allNotesOff(1) becomes.
    EXPECT_EQ(lines[0], (json{{"device", "Quenlar Test Out 2"}, {"time", 10}, {"bytes", {0x90, 60, 100}}}));
    EXPECT_EQ(lines[1], (json{{"device", "Quenlar Test Out 2"}, {"time", 515}, {"bytes", {0xB0, 123, 0}}}));
    // The test backend also offers an input that always fails, so a failed input open can be
    // tested by name.
    EXPECT_EQ(devices.open(Direction::input, {{"identifier", "test-in-broken"}}, code, message), nullptr);
    EXPECT_EQ(message, "Cannot open MIDI input: Quenlar Broken In");
    std::remove(path.c_str());
}

} // namespace
} // namespace quenlar::engine
