#pragma once
// The parts of a JUCE processor that the unit tests' stand-in plugins leave
// alone: no editor, no MIDI, no tail, one nameless program, nothing to prepare
// and no state. A stand-in names itself and processes; it overrides the rest
// only where its test needs them.

#include <juce_audio_processors/juce_audio_processors.h>

namespace quenlar::engine {

template <class Base>
class BareProcessor : public Base {
public:
    using Base::Base;

    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};

} // namespace quenlar::engine
