/*
 * Splits a byte stream into frames, each a 4-byte big-endian payload length followed by the
 * payload. encodeFrame builds one frame; FrameDecoder buffers bytes passed to feed and hands out
 * whole payloads from next, failing for good once any header announces more than kMaxFramePayload.
 */
#include "bridge/Frame.h"

#include <cstring>

namespace quenlar::bridge {
namespace {

// Needs at least four bytes in the buffer; bytes 00 00 01 02 give 258.
std::uint32_t readLength(const std::string& buffer) {
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.data());
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

} // namespace

std::array<char, 4> frameHeader(std::size_t payloadSize) {
    const auto n = static_cast<std::uint32_t>(payloadSize);
    return {static_cast<char>((n >> 24) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
            static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

std::string encodeFrame(const std::string& payload) {
    const std::array<char, 4> header = frameHeader(payload.size());
    std::string out;
    out.reserve(payload.size() + header.size());
    out.append(header.data(), header.size());
    out += payload;
    return out;
}

void FrameDecoder::checkFront() {
    // A header is judged as soon as its four bytes arrive, before its payload; failing frees the
    // buffer, and failed_ is never reset, so feed and next do nothing from then on.
    if (buffer_.size() >= 4 && readLength(buffer_) > kMaxFramePayload) {
        failed_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
    }
}

bool FrameDecoder::feed(const std::uint8_t* bytes, std::size_t length) {
    // Returns true while the stream has failed, so the caller can stop reading.
    if (failed_)
        return true;
    buffer_.append(reinterpret_cast<const char*>(bytes), length);
    checkFront();
    return failed_;
}

std::optional<std::string> FrameDecoder::next() {
    if (failed_ || buffer_.size() < 4)
        return std::nullopt;
    const std::size_t n = readLength(buffer_);
    // A partial payload stays buffered until the rest arrives.
    if (buffer_.size() < 4 + n)
        return std::nullopt;
    std::string payload = buffer_.substr(4, n);
    buffer_.erase(0, 4 + n);
    // The next header may already be here: an oversized one fails the stream now, not
    // when more bytes happen to arrive.
    checkFront();
    return payload;
}

} // namespace quenlar::bridge
