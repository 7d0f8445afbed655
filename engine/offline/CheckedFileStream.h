#pragma once
// A buffered file output stream that remembers whether anything failed.

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

// A file output stream with a 32,768-byte buffer that latches into a shared flag
// every failed or short write, seek, flush or fsync, including those of the last
// flush when the stream is deleted. Audio writers own their stream and complete
// the file from their destructor; the flag outlives them, so the caller still
// learns whether the file was written whole. Main thread.
class CheckedFileStream : public juce::OutputStream {
public:
    // Creates or truncates the file; check opened() before use.
    CheckedFileStream(const std::string& path, std::shared_ptr<bool> failed);
    // Writes to an open descriptor, which the stream owns and closes (a
    // duplicate of a FileReplacement's); -1 counts as a failed open.
    CheckedFileStream(int fd, std::shared_ptr<bool> failed);
    ~CheckedFileStream() override;

    CheckedFileStream(const CheckedFileStream&) = delete;
    CheckedFileStream& operator=(const CheckedFileStream&) = delete;

    bool opened() const { return fd_ >= 0; }

    // Writes the buffer out and syncs the file to disk.
    void flush() override;
    bool setPosition(juce::int64 position) override;
    juce::int64 getPosition() override { return position_; }
    bool write(const void* data, size_t numBytes) override;

private:
    bool writeBuffer();
    void fail() { *failed_ = true; }

    int fd_ = -1;
    std::shared_ptr<bool> failed_;
    std::vector<char> buffer_;
    juce::int64 position_ = 0; // where the next byte goes, buffer included
};

} // namespace quenlar::engine
