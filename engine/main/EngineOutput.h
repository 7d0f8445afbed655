#pragma once
// What the engine writes: frames on its private standard output, JSON log
// lines on standard error.

#include <nlohmann/json.hpp>
#include <string>

namespace quenlar::engine {

// Descriptor that frames go to (a private duplicate of standard output); set once at start-up.
void setFramesDescriptor(int fd);

// Frames and writes one JSON text under the output mutex. Write errors are ignored. Any thread.
void writeFrame(const std::string& payload);

// Writes an event frame.
void emitEvent(const std::string& event, const nlohmann::json& data);

// One "engine.main" log line.
void logLine(const char* level, const std::string& message);

} // namespace quenlar::engine
