#pragma once
// A juce::InputStream over an open file descriptor of a regular file, read with
// pread through a 64 KiB buffer. It records reads that came back short (the file
// ended before the bytes a reader asked for), which is how a header's claim of
// more data than the file holds is found. Owns and closes the descriptor.
// Main thread, one reader at a time.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace quenlar::engine {

class FileDescriptorStream final : public juce::InputStream {
public:
    FileDescriptorStream(int fd, std::int64_t sizeBytes);
    ~FileDescriptorStream() override;

    // The descriptor, still owned by the stream.
    int descriptor() const noexcept { return fd; }
    // Gives the descriptor back to the caller, who closes it; the stream reads nothing after.
    int releaseDescriptor() noexcept;

    // Bytes asked for but not delivered since the last reset, summed over read() calls.
    std::int64_t missingBytes() const noexcept { return missing; }
    void resetMissingBytes() noexcept { missing = 0; }

    // Makes every later read see `value` (8 bytes, little-endian) at `at` in
    // place of the file's bytes there: a header field that no reader may take
    // at its word is bounded before a reader sees it. One such field at a time.
    void overrideLittleEndian64(std::int64_t at, std::uint64_t value) noexcept;

    juce::int64 getTotalLength() override { return size; }
    bool isExhausted() override { return position >= size; }
    int read(void* destBuffer, int maxBytesToRead) override;
    juce::int64 getPosition() override { return position; }
    bool setPosition(juce::int64 newPosition) override;

private:
    bool fill(std::int64_t at);
    void applyOverride();

    int fd;
    std::int64_t size;
    std::int64_t position = 0;
    std::int64_t missing = 0;
    std::vector<char> buffer;
    std::int64_t bufferStart = 0;
    std::int64_t bufferLength = 0;
    std::int64_t overrideAt = -1;
    unsigned char overrideBytes[8] = {};
};

} // namespace quenlar::engine
