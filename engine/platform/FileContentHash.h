#pragma once
// A 64-bit hash of every byte of an open file, read from its start with
// pread (the descriptor's offset is left alone): a mix of four independent
// multiply-rotate lanes over 32-byte stripes, so it runs near the speed the
// page cache hands bytes over. It tells content apart, not adversaries: a
// writer who wants a collision can write the file it names anyway.
// Any thread; no state.

#include <cstdint>
#include <optional>

namespace quenlar::engine {

class FileContentHash {
public:
    // The hash of the file's bytes, or nothing on a read error. Reads to the
    // end of the file as it is read, however long that is.
    static std::optional<std::uint64_t> of(int fd);
    // The hash of `bytes` bytes in memory (the same value of() gives for a
    // file holding them).
    static std::uint64_t ofBytes(const void* data, std::uint64_t bytes);
};

}   // namespace quenlar::engine
