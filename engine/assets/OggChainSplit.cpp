#include "engine/assets/OggChainSplit.h"

#include <ogg/ogg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quenlar::engine {
namespace {

constexpr int kHeaderBytes = 27;
constexpr int kMostSegments = 255;
constexpr unsigned char kBeginsStream = 0x02;

bool readAt(int fd, unsigned char* into, std::size_t bytes, std::int64_t at) {
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t got = ::pread(fd, into + done, bytes - done, static_cast<off_t>(at) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

struct Page {
    std::int64_t bytes = 0;
    std::uint32_t serial = 0;
    bool beginsStream = false;
};

// Walks the pages of one file, reading their headers only.
class PageWalk {
public:
    PageWalk(int fd, std::int64_t size)
        : fd(fd), size(size), budget(OggChainSplit::kResyncBudgetFactor * size) {}

    // The page at `at`, its checksum checked when `checked` or when it begins
    // a stream; false when there is none there.
    bool pageAt(std::int64_t at, bool checked, Page& page) {
        unsigned char head[kHeaderBytes + kMostSegments];
        if (at < 0 || at + kHeaderBytes > size)
            return false;
        const auto headBytes = static_cast<std::size_t>(std::min<std::int64_t>(sizeof head, size - at));
        if (!readAt(fd, head, headBytes, at) || std::memcmp(head, "OggS", 4) != 0 || head[4] != 0 ||
            (head[5] & ~0x07) != 0)
            return false;
        const int segments = head[26];
        if (static_cast<std::size_t>(kHeaderBytes + segments) > headBytes)
            return false;
        std::int64_t body = 0;
        for (int i = 0; i < segments; ++i)
            body += head[kHeaderBytes + i];
        page.bytes = kHeaderBytes + segments + body;
        page.beginsStream = (head[5] & kBeginsStream) != 0;
        page.serial = static_cast<std::uint32_t>(head[14]) | static_cast<std::uint32_t>(head[15]) << 8 |
                      static_cast<std::uint32_t>(head[16]) << 16 | static_cast<std::uint32_t>(head[17]) << 24;
        if (at + page.bytes > size)
            return false;
        return !(checked || page.beginsStream) || checksumHolds(at, head, segments, body);
    }

    // The first page after `from` whose checksum holds; false when there is
    // none, or the work of finding it passed the bound.
    bool nextPage(std::int64_t from, std::int64_t& at, Page& page) {
        constexpr std::size_t kChunk = 1 << 16;
        std::vector<unsigned char> chunk(kChunk);
        for (std::int64_t start = from; start + 4 <= size && budget > 0; start += kChunk - 3) {
            const auto bytes = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - start));
            if (!readAt(fd, chunk.data(), bytes, start))
                return false;
            budget -= static_cast<std::int64_t>(bytes);
            for (std::size_t i = 0; i + 4 <= bytes && budget > 0; ++i) {
                if (std::memcmp(chunk.data() + i, "OggS", 4) == 0 && pageAt(start + static_cast<std::int64_t>(i), true, page)) {
                    at = start + static_cast<std::int64_t>(i);
                    return true;
                }
            }
        }
        return false;
    }

private:
    bool checksumHolds(std::int64_t at, const unsigned char* head, int segments, std::int64_t body) {
        budget -= body;
        std::vector<unsigned char> bytes(static_cast<std::size_t>(kHeaderBytes + segments + body));
        std::memcpy(bytes.data(), head, static_cast<std::size_t>(kHeaderBytes + segments));
        if (!readAt(fd, bytes.data() + kHeaderBytes + segments, static_cast<std::size_t>(body),
                    at + kHeaderBytes + segments))
            return false;
        unsigned char stored[4];
        std::memcpy(stored, bytes.data() + 22, 4);
        ogg_page page{bytes.data(), kHeaderBytes + segments, bytes.data() + kHeaderBytes + segments,
                      static_cast<long>(body)};
        ogg_page_checksum_set(&page);
        return std::memcmp(stored, bytes.data() + 22, 4) == 0;
    }

    int fd;
    std::int64_t size;
    std::int64_t budget;   // bytes a resync may still read
};

} // namespace

std::vector<std::int64_t> OggChainSplit::partStarts(int fd, std::int64_t size) {
    std::vector<std::int64_t> starts{0};
    std::vector<std::uint32_t> serials;   // of the current part's streams
    PageWalk walk(fd, size);
    std::int64_t at = 0;
    std::int64_t last = -1;   // the last page the walk took
    Page page;
    for (;;) {
        if (!walk.pageAt(at, false, page) && !walk.nextPage(last + 1, at, page))
            return starts;
        if (page.beginsStream) {
            if (std::find(serials.begin(), serials.end(), page.serial) != serials.end()) {
                starts.push_back(at);
                serials.clear();
            }
            serials.push_back(page.serial);
        }
        last = at;
        at += page.bytes;
    }
}

} // namespace quenlar::engine
