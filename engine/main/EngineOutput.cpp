#include "engine/main/EngineOutput.h"

#include "bridge/Envelope.h"
#include "bridge/Frame.h"
#include "bridge/Log.h"
#include "engine/platform/ProcessStdio.h"

#include <mutex>
#include <unistd.h>

namespace quenlar::engine {
namespace {
std::mutex writeMutex; // serialises every frame written to standard output
int framesFd = STDOUT_FILENO;
} // namespace

void setFramesDescriptor(int fd) { framesFd = fd; }

void writeFrame(const std::string& payload) {
    // The length, then the payload as it is: a whole session state is not
    // copied once more into a frame.
    std::lock_guard lock(writeMutex);
    const std::array<char, 4> header = bridge::frameHeader(payload.size());
    if (writeAll(framesFd, header.data(), header.size()))
        writeAll(framesFd, payload.data(), payload.size());
}

void emitEvent(const std::string& event, const nlohmann::json& data) {
    writeFrame(bridge::makeEvent(event, data));
}

void logLine(const char* level, const std::string& message) {
    bridge::writeLogLine("engine.main", level, message);
}

} // namespace quenlar::engine
