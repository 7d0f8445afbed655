// JUCE's MIDI devices behind the engine's MIDI device seam.
#include "engine/midi_devices/MidiDeviceBackend.h"

#include "engine/platform/AlsaErrorLog.h"

namespace quenlar::engine {
namespace {

// Copies each JUCE device info into an entry in JUCE's order; an empty array gives an empty list.
std::vector<MidiDeviceEntry> entries(const juce::Array<juce::MidiDeviceInfo>& devices) {
    std::vector<MidiDeviceEntry> list;
    for (const juce::MidiDeviceInfo& d : devices)
        list.push_back({d.identifier.toStdString(), d.name.toStdString()});
    return list;
}

class JuceMidiInput final : public MidiInputPort {
public:
    explicit JuceMidiInput(std::unique_ptr<juce::MidiInput> device) : device(std::move(device)) {}
    // Stopping in the body ends callback delivery before the member destroys the juce::MidiInput.
    ~JuceMidiInput() override { device->stop(); }

private:
    std::unique_ptr<juce::MidiInput> device;
};

// Sends at once, as the message is handed over.
class JuceMidiOutput final : public MidiOutputPort {
public:
    explicit JuceMidiOutput(std::unique_ptr<juce::MidiOutput> device) : device(std::move(device)) {}
    // The offset is ignored because the message leaves immediately; blockEnd stays the base no-op.
    void send(const juce::MidiMessage& message, int /*sampleOffset*/) noexcept override {
        device->sendMessageNow(message);
    }

private:
    std::unique_ptr<juce::MidiOutput> device;
};

class JuceMidiBackend final : public MidiDeviceBackend {
public:
    std::vector<MidiDeviceEntry> inputs() override {
        // Each method routes ALSA's error text first, because listing goes through the same device
        // layer as opening.
        platform::routeAlsaErrorsToLog();
        return entries(juce::MidiInput::getAvailableDevices());
    }
    std::vector<MidiDeviceEntry> outputs() override {
        platform::routeAlsaErrorsToLog();
        return entries(juce::MidiOutput::getAvailableDevices());
    }
    std::unique_ptr<MidiInputPort> openInput(const MidiDeviceEntry& device, juce::MidiInputCallback& callback) override {
        platform::routeAlsaErrorsToLog();
        // JUCE keeps a pointer to the callback, so the callback must outlive the returned port.
        std::unique_ptr<juce::MidiInput> opened = juce::MidiInput::openDevice(device.identifier, &callback);
        if (opened == nullptr)
            return nullptr;
        // Started before wrapping, so the port handed back is already live.
        opened->start();
        return std::make_unique<JuceMidiInput>(std::move(opened));
    }
    std::unique_ptr<MidiOutputPort> openOutput(const MidiDeviceEntry& device) override {
        platform::routeAlsaErrorsToLog();
        std::unique_ptr<juce::MidiOutput> opened = juce::MidiOutput::openDevice(device.identifier);
        if (opened == nullptr)
            return nullptr;
        return std::make_unique<JuceMidiOutput>(std::move(opened));
    }
};

} // namespace

// Each call makes a fresh, independent backend.
std::unique_ptr<MidiDeviceBackend> makeJuceMidiBackend() { return std::make_unique<JuceMidiBackend>(); }

} // namespace quenlar::engine
