#pragma once
// A float buffer whose memory the kernel hands out zeroed on first touch: a
// long delay line costs address space when it is prepared and memory only as
// it is written, and clearing it gives its pages back instead of writing zeros.

#include <cstddef>

namespace quenlar::engine {

class ZeroPageBuffer {
public:
    ZeroPageBuffer() = default;
    ~ZeroPageBuffer();
    ZeroPageBuffer(const ZeroPageBuffer&) = delete;
    ZeroPageBuffer& operator=(const ZeroPageBuffer&) = delete;

    // Main thread: `count` zero floats, replacing what was held. Throws
    // std::bad_alloc when the address space cannot be had (the old buffer is
    // then kept).
    void allocate(std::size_t count);
    // Main thread: every float back to zero without touching the pages.
    void clear();

    float* data() { return data_; }
    const float* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void release();

    float* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t bytes_ = 0; // the mapping's length
};

} // namespace quenlar::engine
