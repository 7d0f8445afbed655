#pragma once
// What every class of the raw test plugin shares: whole reads and writes of a
// state stream, and the reference count of an object of several interfaces.

#include "pluginterfaces/base/ibstream.h"

#include <atomic>

namespace rawobjects {

inline bool readAll(Steinberg::IBStream* stream, void* out, Steinberg::int32 size) {
    Steinberg::int32 read = 0;
    return stream != nullptr && stream->read(out, size, &read) == Steinberg::kResultOk && read == size;
}

inline bool writeAll(Steinberg::IBStream* stream, const void* data, Steinberg::int32 size) {
    Steinberg::int32 written = 0;
    return stream != nullptr && stream->write(const_cast<void*>(data), size, &written) == Steinberg::kResultOk &&
           written == size;
}

template <typename Self>
class Counted {
public:
    Steinberg::uint32 addRefImpl() { return ++refs; }
    Steinberg::uint32 releaseImpl(Self* self) {
        const Steinberg::uint32 left = --refs;
        if (left == 0)
            delete self;
        return left;
    }

private:
    std::atomic<Steinberg::uint32> refs{1};
};

} // namespace rawobjects

// Inside a class of several interfaces: addRef and release over a count of its own.
#define RAW_REFCOUNT(Self)                                                                       \
    Steinberg::uint32 PLUGIN_API addRef() override { return counted.addRefImpl(); }             \
    Steinberg::uint32 PLUGIN_API release() override { return counted.releaseImpl(this); }       \
    rawobjects::Counted<Self> counted;
