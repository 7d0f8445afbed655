#pragma once
// The one bound on a plugin's reported latency, whichever way it is hosted:
// in process (JUCE's VST3 hosting, the engine's own) and from a plugin host's
// answers and blocks. Any thread; allocates nothing.

namespace quenlar::engine {

// The most latency a report is taken for (about six minutes at 44.1 kHz):
// every reported latency is held to 0..this, so no read-ahead, pre-roll or
// compensation sum can go negative or run for hours.
constexpr int kMaxPluginLatency = 1 << 24;

// A reported latency held to 0..kMaxPluginLatency (NaN gives 0).
int boundedPluginLatency(long long samples) noexcept;
int boundedPluginLatency(unsigned long long samples) noexcept;
int boundedPluginLatency(double samples) noexcept;

} // namespace quenlar::engine
