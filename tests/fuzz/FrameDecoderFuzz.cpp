// The frame decoder fed arbitrary bytes in arbitrary pieces: every payload it
// returns is whole and within the limit, the bytes it returns never exceed the
// bytes fed, and once failed it returns nothing more.

#include "bridge/Frame.h"
#include "tests/fuzz/FuzzTarget.h"

using quenlar::bridge::FrameDecoder;

std::vector<std::string> fuzzSeeds() {
    using quenlar::bridge::encodeFrame;
    return {
        std::string(1, '\x07') + encodeFrame("{\"v\":1}") + encodeFrame(""),
        std::string(1, '\x01') + encodeFrame("abc") + std::string("\x04\x00\x00\x01", 4),
        std::string(1, '\x03') + std::string("\x04\x00\x00\x00", 4), // exactly 64 MiB declared
        std::string(1, '\x02') + std::string("\x04\x00\x00\x01", 4) + encodeFrame("x"),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses the piece sizes the stream arrives in.
    const std::size_t piece = 1 + data[0] % 13;
    FrameDecoder decoder;
    std::size_t fed = 0, returned = 0;
    bool failed = false;
    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        const bool nowFailed = decoder.feed(data + at, n);
        FUZZ_CHECK(!failed || nowFailed); // failure latches
        failed = nowFailed;
        fed += n;
        while (auto payload = decoder.next()) {
            FUZZ_CHECK(!failed);
            FUZZ_CHECK(payload->size() <= quenlar::bridge::kMaxFramePayload);
            returned += 4 + payload->size();
            FUZZ_CHECK(returned <= fed);
            // The payload is exactly the bytes behind its header in the stream.
            const std::uint8_t* header = data + 1 + (returned - 4 - payload->size());
            const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                         (std::uint32_t{header[2]} << 8) | header[3];
            FUZZ_CHECK(length == payload->size());
            FUZZ_CHECK(payload->compare(0, std::string::npos, reinterpret_cast<const char*>(header + 4),
                                        payload->size()) == 0);
        }
    }
    if (failed)
        FUZZ_CHECK(!decoder.next());
    return 0;
}
