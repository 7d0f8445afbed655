#pragma once
// Control frames: a 4-byte big-endian payload length followed by the payload.
// Shared by the engine (stdin/stdout) and the plugin host (its pipes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quenlar::bridge {

// Largest payload a decoder accepts (64 MiB); one more byte and the stream fails for good.
inline constexpr std::uint32_t kMaxFramePayload = 67'108'864;

// The payload's length (low 32 bits) as 4 big-endian bytes, then the payload. No limit is checked.
std::string encodeFrame(const std::string& payload);
// The 4-byte big-endian length that goes before a payload of that size.
std::array<char, 4> frameHeader(std::size_t payloadSize);

// Cuts one incoming byte stream into frame payloads. Owned by the thread that reads the stream.
class FrameDecoder {
public:
    // Appends bytes; returns true once the decoder has failed (an oversized declared length).
    bool feed(const std::uint8_t* bytes, std::size_t length);
    // The next complete payload, or nothing while failed or while the front frame is incomplete.
    // Taking a payload checks the header behind it, so failed() may be true right after.
    std::optional<std::string> next();
    bool failed() const { return failed_; }

private:
    void checkFront();
    std::string buffer_;
    bool failed_ = false;
};

} // namespace quenlar::bridge
