#pragma once
// ALSA prints its errors as plain text on standard error (for instance when the
// MIDI sequencer is missing), which would break the engine's one-JSON-object-per-
// line log. JUCE resets ALSA's handler after its own device scans, so the MIDI
// layer installs this one again before every call that may reach ALSA.

namespace quenlar::platform {

// Makes every later ALSA error a "warning" log line of "engine.main", with the
// text ALSA would have printed. Main thread.
void routeAlsaErrorsToLog() noexcept;

} // namespace quenlar::platform
