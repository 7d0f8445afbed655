/*
 * Fixed refusal and error texts of the "audio." commands. AudioCommands and JuceAudioService send
 * them unchanged; several of them are pieces that the service joins around numbers and device
 * names to build one message.
 */
#pragma once
// Refusal texts of the "audio." commands, sent as they stand.

namespace quenlar::engine::audio_msg {

// Sent by testPump while the device callback is attached, because the device and the pump would
// both drive the block path.
inline constexpr const char* kTestPumpWhileRunning =
    "audio.testPump cannot run while the audio device is running; call audio.stop first.";
inline constexpr const char* kTestPumpChannels = "testPump channels must be an even integer in 2..16.";
inline constexpr const char* kTestPumpBlocksNotNumber = "testPump blocks must be a number.";
inline constexpr const char* kTestPumpBlockSizeNotNumber = "testPump blockSize must be a number.";
inline constexpr const char* kSetTestToneRequires = "setTestTone requires enabled: boolean.";
inline constexpr const char* kFrequencyNotNumber = "frequencyHz must be a number.";
inline constexpr const char* kGainDbNotNumber = "gainDb must be a number.";
inline constexpr const char* kSetInputMonitorRequires = "setInputMonitor requires enabled: boolean.";
// These three prefixes are each followed by the error text the device manager returned.
inline constexpr const char* kOpenDefaultDeviceFailedPrefix = "Failed to open default audio device: ";
inline constexpr const char* kDeviceConfigurationFailedPrefix = "Device configuration failed: ";
inline constexpr const char* kChannelLayoutFailedPrefix = "Channel layout change failed: ";
inline constexpr const char* kNoDeviceOpen = "No audio device is open.";
// Refused when outputChannel is not an integer, is negative or is odd; 2 is taken, 3 is not.
inline constexpr const char* kOutputChannelEven =
    "outputChannel must be an even integer >= 0 (the first channel of a hardware output pair).";
inline constexpr const char* kOutputDeviceNotString = "outputDevice must be a string.";
inline constexpr const char* kInputDeviceNotString = "inputDevice must be a string.";
inline constexpr const char* kSampleRateNotNumber = "sampleRate must be a number.";
inline constexpr const char* kBufferSizeNotInteger = "bufferSize must be an integer.";
// "Device '<name>' refused <requested> Hz and is running at <actual> Hz."
inline constexpr const char* kDevicePrefix = "Device '";
inline constexpr const char* kRefusedRate = "' refused ";
inline constexpr const char* kRunningAt = " Hz and is running at ";
inline constexpr const char* kHz = " Hz.";
// Used in place of the device name when the reply state holds no string deviceName.
inline constexpr const char* kUnknownDeviceName = "(unknown)";
// "outputChannel <n> is out of range: '<device>' has <count> output channels."
inline constexpr const char* kOutputChannelPrefix = "outputChannel ";
inline constexpr const char* kOutOfRangeDevice = " is out of range: '";
inline constexpr const char* kDeviceHas = "' has ";
inline constexpr const char* kOutputChannels = " output channels.";

} // namespace quenlar::engine::audio_msg
