#include "engine/dsp/ZeroPageBuffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace quenlar::engine {

ZeroPageBuffer::~ZeroPageBuffer() { release(); }

void ZeroPageBuffer::allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(float))
        throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(float);
    void* mapping = nullptr;
    if (bytes > 0) {
        // Private anonymous memory reads as zeros until written; it is counted
        // against the commit limit now, so running short shows here and not
        // later on the audio thread.
        mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED)
            throw std::bad_alloc();
    }
    release();
    data_ = static_cast<float*>(mapping);
    size_ = count;
    bytes_ = bytes;
}

void ZeroPageBuffer::clear() {
    if (data_ == nullptr)
        return;
    // Dropped pages read as zeros again; should the kernel refuse, write them.
    if (::madvise(data_, bytes_, MADV_DONTNEED) != 0)
        std::memset(data_, 0, bytes_);
}

void ZeroPageBuffer::release() {
    if (data_ != nullptr)
        ::munmap(data_, bytes_);
    data_ = nullptr;
    size_ = 0;
    bytes_ = 0;
}

} // namespace quenlar::engine
