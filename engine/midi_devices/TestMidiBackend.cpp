// The MIDI device seam's test backend: fixed devices, an input that receives
// nothing, and outputs that keep what they are sent and write it to a log file
// when they close.
#include "engine/midi_devices/MidiDeviceBackend.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quenlar::engine {
namespace {

// In each table only the "broken" identifier is refused by opens().
const MidiDeviceEntry kInputs[] = {{"test-in", "Quenlar Test In"}, {"test-in-broken", "Quenlar Broken In"}};
const MidiDeviceEntry kOutputs[] = {{"test-out", "Quenlar Test Out"},
                                    {"test-out-2", "Quenlar Test Out 2"},
                                    {"test-out-broken", "Quenlar Broken Out"}};

// Matches "broken" anywhere in the identifier: "test-out-broken" fails and "test-out-2" opens.
bool opens(const MidiDeviceEntry& device) { return device.identifier.find("broken") == std::string::npos; }

// Holds nothing and never calls the callback, so an open test input receives nothing.
class TestMidiInput final : public MidiInputPort {};

// What the audio thread sends goes into slots allocated when the port opens;
// messages beyond them are counted, not kept.
class TestMidiOutput final : public MidiOutputPort {
public:
    // All slots are allocated here on the opening thread, so send never allocates on the audio
    // thread.
    TestMidiOutput(std::string name, std::string logPath)
        : name(std::move(name)), logPath(std::move(logPath)), slots(kCapacity) {}

    // Append mode lets the closes of several outputs gather in one log file.
    ~TestMidiOutput() override {
        std::ofstream log(logPath, std::ios::app);
        // Pairs with send's release store, so every slot written before the count is visible here.
        const std::size_t kept = count.load(std::memory_order_acquire);
        // count may exceed the capacity, but only the first kCapacity slots were filled.
        for (std::size_t k = 0; k < kept && k < kCapacity; ++k) {
            const Sent& s = slots[k];
            log << nlohmann::json{{"device", name},
                                  {"time", s.time},
                                  {"bytes", std::vector<int>(s.bytes, s.bytes + s.size)}}
                       .dump()
                << '\n';
        }
        // For example, 65,540 sends give 65,536 message lines and then one line with dropped 4.
        if (kept > kCapacity)
            log << nlohmann::json{{"device", name}, {"dropped", kept - kCapacity}}.dump() << '\n';
    }

    void send(const juce::MidiMessage& message, int sampleOffset) noexcept override {
        // Relaxed, since only the audio thread writes count.
        const std::size_t k = count.load(std::memory_order_relaxed);
        if (k < kCapacity) {
            Sent& s = slots[k];
            // After two blocks of 512 samples, offset 10 gives time 1034.
            s.time = clock + sampleOffset;
            // At most three bytes are kept, so longer messages are cut short.
            s.size = std::min(message.getRawDataSize(), 3);
            std::memcpy(s.bytes, message.getRawData(), static_cast<std::size_t>(s.size));
        }
        // The count rises even when the slot is not kept, so the destructor can report drops.
        count.store(k + 1, std::memory_order_release);
    }
    // Only blocks reported here advance the clock.
    void blockEnd(int numSamples) noexcept override { clock += numSamples; }

private:
    static constexpr std::size_t kCapacity = 1 << 16;
    struct Sent {
        std::int64_t time = 0;
        std::uint8_t bytes[3] = {};
        int size = 0;
    };

    std::string name;
    std::string logPath;
    std::vector<Sent> slots;
    std::atomic<std::size_t> count{0}; // the audio thread writes, the closing main thread reads
    std::int64_t clock = 0;            // audio thread: samples of the blocks seen so far
};

class TestMidiBackend final : public MidiDeviceBackend {
public:
    explicit TestMidiBackend(std::string logPath) : logPath(std::move(logPath)) {}

    std::vector<MidiDeviceEntry> inputs() override { return {std::begin(kInputs), std::end(kInputs)}; }
    std::vector<MidiDeviceEntry> outputs() override { return {std::begin(kOutputs), std::end(kOutputs)}; }
    std::unique_ptr<MidiInputPort> openInput(const MidiDeviceEntry& device, juce::MidiInputCallback&) override {
        return opens(device) ? std::make_unique<TestMidiInput>() : nullptr;
    }
    std::unique_ptr<MidiOutputPort> openOutput(const MidiDeviceEntry& device) override {
        // The display name, not the identifier, becomes the log's "device" field.
        return opens(device) ? std::make_unique<TestMidiOutput>(device.name, logPath) : nullptr;
    }

private:
    std::string logPath;
};

} // namespace

std::unique_ptr<MidiDeviceBackend> makeTestMidiBackend(const std::string& logPath) {
    return std::make_unique<TestMidiBackend>(logPath);
}

// The test backend needs both: mode exactly "1" and a non-empty log path; anything else falls back
// to JUCE.
std::unique_ptr<MidiDeviceBackend> makeMidiBackend() {
    const char* mode = std::getenv("QUENLAR_TEST_MODE");
    const char* log = std::getenv("QUENLAR_TEST_MIDI_LOG");
    if (mode != nullptr && std::strcmp(mode, "1") == 0 && log != nullptr && *log != '\0')
        return makeTestMidiBackend(log);
    return makeJuceMidiBackend();
}

} // namespace quenlar::engine
