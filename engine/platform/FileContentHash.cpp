/*
 * Hashes bytes by feeding them, in any split, through one Hasher: add() folds each whole 32-byte
 * stripe into four lanes and holds the remainder in tail, and finish() merges the lanes, the byte
 * count and that remainder. of() drives it with 128 KiB pread chunks and ofBytes() with a single
 * call. Because add() carries a partial stripe across calls, chunk boundaries never change the
 * value, which is why the two results agree.
 */
#include "engine/platform/FileContentHash.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace quenlar::engine {

namespace {

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kP5 = 0x27D4EB2F165667C5ull;
constexpr std::size_t kStripe = 32;
constexpr std::size_t kChunk = std::size_t{128} << 10;   // a multiple of kStripe, from the heap (not mapped anew)

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

std::uint64_t lane(std::uint64_t acc, std::uint64_t input) { return rotl(acc + input * kP2, 31) * kP1; }

// Copies rather than casting, so a pointer at any offset into the buffer or tail is read without
// alignment trouble; the bytes are taken in host byte order.
std::uint64_t word(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The running state: four lanes over whole stripes, the bytes that do not
// fill one yet, and the count of every byte seen.
struct Hasher {
    std::uint64_t acc[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
    unsigned char tail[kStripe] = {};
    std::size_t tailBytes = 0;
    std::uint64_t total = 0;

    void stripes(const unsigned char* p, std::size_t count) {
        for (std::size_t s = 0; s < count; ++s, p += kStripe)
            for (int l = 0; l < 4; ++l)
                acc[l] = lane(acc[l], word(p + 8 * l));
    }

    void add(const unsigned char* p, std::size_t n) {
        total += n;
        // A partial stripe left by the previous call is topped up first. With tailBytes 20 and n
        // 50: take is 12, the full tail is hashed as one stripe, and the remaining 38 bytes give
        // one more stripe with 6 bytes held back.
        if (tailBytes > 0) {
            const std::size_t take = n < kStripe - tailBytes ? n : kStripe - tailBytes;
            std::memcpy(tail + tailBytes, p, take);
            tailBytes += take;
            p += take;
            n -= take;
            if (tailBytes < kStripe)
                return;
            stripes(tail, 1);
            tailBytes = 0;
        }
        stripes(p, n / kStripe);
        tailBytes = n % kStripe;
        std::memcpy(tail, p + (n - tailBytes), tailBytes);
    }

    std::uint64_t finish() const {
        std::uint64_t h = rotl(acc[0], 1) + rotl(acc[1], 7) + rotl(acc[2], 12) + rotl(acc[3], 18);
        for (int l = 0; l < 4; ++l)
            h = (h ^ lane(0, acc[l])) * kP1 + kP4;
        h += total;
        std::size_t i = 0;
        for (; i + 8 <= tailBytes; i += 8)
            h = rotl(h ^ lane(0, word(tail + i)), 27) * kP1 + kP4;
        for (; i < tailBytes; ++i)
            h = rotl(h ^ (tail[i] * kP5), 11) * kP1;
        h ^= h >> 33;
        h *= kP2;
        h ^= h >> 29;
        h *= kP3;
        return h ^ (h >> 32);
    }
};

}   // namespace

std::optional<std::uint64_t> FileContentHash::of(int fd) {
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);   // filled by pread, never read unset
    Hasher hasher;
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.get(), kChunk, offset);
        // A read interrupted by a signal is retried at the same offset. Any other error gives no
        // hash rather than a hash of part of the file.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return hasher.finish();
        hasher.add(buffer.get(), static_cast<std::size_t>(got));
        offset += got;
    }
}

std::uint64_t FileContentHash::ofBytes(const void* data, std::uint64_t bytes) {
    Hasher hasher;
    hasher.add(static_cast<const unsigned char*>(data), static_cast<std::size_t>(bytes));
    return hasher.finish();
}

}   // namespace quenlar::engine
