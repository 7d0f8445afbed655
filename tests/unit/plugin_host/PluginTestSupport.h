#pragma once
// JUCE's message thread for plugin tests: the test's main thread becomes it.

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <memory>

namespace quenlar::engine {

class WithMessageThread : public ::testing::Test {
protected:
    static void SetUpTestSuite() { juceInit = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    static void TearDownTestSuite() { juceInit.reset(); }

private:
    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceInit;
};

} // namespace quenlar::engine
