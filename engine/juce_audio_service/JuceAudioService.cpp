#include "engine/juce_audio_service/JuceAudioService.h"

#include "engine/dispatcher/NotAvailable.h"

namespace quenlar::engine {

JuceAudioService::JuceAudioService(IRealtimeProcessor* p) : processor(p) {}

JuceAudioService::~JuceAudioService() = default;

json JuceAudioService::getDevices() { throw NotAvailable("audio.getDevices"); }
json JuceAudioService::getState() { throw NotAvailable("audio.getState"); }
json JuceAudioService::configure(const json&, std::string& code, std::string& message) {
    return notAvailable("audio.configure", code, message);
}
json JuceAudioService::start(std::string& code, std::string& message) {
    return notAvailable("audio.start", code, message);
}
json JuceAudioService::stop() { throw NotAvailable("audio.stop"); }
json JuceAudioService::setTestTone(const json&, std::string& code, std::string& message) {
    return notAvailable("audio.setTestTone", code, message);
}
json JuceAudioService::meterSnapshot() { return nullptr; }
json JuceAudioService::setInputMonitor(const json&, std::string& code, std::string& message) {
    return notAvailable("audio.setInputMonitor", code, message);
}
json JuceAudioService::testPump(const json&, std::string& code, std::string& message) {
    return notAvailable("audio.testPump", code, message);
}
void JuceAudioService::setSessionPairs(unsigned) {}

} // namespace quenlar::engine
