#pragma once
// Reading a whole file that a request or a project names, without blocking and
// within a size limit.

#include <cstdint>
#include <string>

namespace quenlar::engine {

enum class BoundedReadStatus { read, notAFile, tooLarge, unreadable };

// The whole file at path as bytes when it is a regular file of at most
// maxBytes: notAFile when nothing is there or it is a folder (as for audio
// files). The file is opened non-blocking and checked on the open descriptor,
// so a FIFO or a device (also one swapped in after a first look) is unreadable
// at once and never read; the size is checked before anything is read, and a
// file that grows past the limit while it is read is tooLarge. A path holding
// a NUL byte is notAFile. Any thread.
BoundedReadStatus readBoundedFile(const std::string& path, std::int64_t maxBytes, std::string& bytes);

} // namespace quenlar::engine
