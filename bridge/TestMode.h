#pragma once
// The gate of the test-only methods ("audio.testPump", "midiin.testInject",
// "plugins.testCrashSandbox"): outside the test mode they are not offered,
// and each refuses alike, with the unknown-method code and the text
// "<method> requires QUENLAR_TEST_MODE=1.". Any thread.

#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/ErrorCodes.h"

namespace quenlar::bridge {

// Whether QUENLAR_TEST_MODE is exactly "1", read at each call.
inline bool testModeEnabled() {
    const char* mode = std::getenv("QUENLAR_TEST_MODE");
    return mode != nullptr && std::strcmp(mode, "1") == 0;
}

// The one code every test-only method answers outside the test mode.
inline constexpr const char* kTestModeOffCode = errors::kUnknownMethod;

// Its message: the method as the front end sends it, then the requirement.
inline std::string testModeOffMessage(const std::string& method) {
    return method + " requires QUENLAR_TEST_MODE=1.";
}

} // namespace quenlar::bridge
