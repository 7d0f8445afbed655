#include "engine/assets/OggChainSplit.h"

#include "engine/assets/DecodeProgress.h"

#include <ogg/ogg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quenlar::engine {
namespace {

constexpr int kHeaderBytes = 27;
constexpr int kMostSegments = 255;
constexpr std::size_t kWindowBytes = 512;   // holds any page header (27 + 255 bytes)
constexpr unsigned char kBeginsStream = 0x02;
// A Vorbis stream's first packet, alone on its beginning-of-stream page.
constexpr unsigned char kVorbisIdentification[] = {0x01, 'v', 'o', 'r', 'b', 'i', 's'};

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
    bool beginsVorbis = false;   // a beginning-of-stream page holding a Vorbis identification header
};

// Walks the pages of one file by their headers, read through a small window
// of the file's bytes (bodies are passed over unread). A beginning-of-stream
// page, and any page a resync finds, is taken only when its checksum holds;
// where no page is at the expected place the walk resumes at the next capture
// pattern after that place, as libogg's page sync does, never inside a page
// already taken.
class PageWalk {
public:
    PageWalk(int fd, std::int64_t size)
        : fd(fd), size(size), budget(OggChainSplit::kResyncBudgetFactor * size),
          window(kWindowBytes) {}

    // The page at `at`, its checksum checked when `checked` or when it begins
    // a stream; false when there is none there.
    bool pageAt(std::int64_t at, bool checked, Page& page) {
        if (at < 0 || at + kHeaderBytes > size)
            return false;
        const unsigned char* head = bytesAt(at, kHeaderBytes);
        if (head == nullptr || std::memcmp(head, "OggS", 4) != 0 || head[4] != 0 || (head[5] & ~0x07) != 0)
            return false;
        const int segments = head[26];
        if (at + kHeaderBytes + segments > size || (head = bytesAt(at, kHeaderBytes + segments)) == nullptr)
            return false;
        std::int64_t body = 0;
        for (int i = 0; i < segments; ++i)
            body += head[kHeaderBytes + i];
        page.bytes = kHeaderBytes + segments + body;
        if (at + page.bytes > size)
            return false;
        page.serial = static_cast<std::uint32_t>(head[14]) | static_cast<std::uint32_t>(head[15]) << 8 |
                      static_cast<std::uint32_t>(head[16]) << 16 | static_cast<std::uint32_t>(head[17]) << 24;
        const bool beginsStream = (head[5] & kBeginsStream) != 0;
        page.beginsVorbis = false;
        if (!checked && !beginsStream)
            return true;
        pageBytes.resize(static_cast<std::size_t>(page.bytes));
        budget -= body;
        if (!readAt(fd, pageBytes.data(), pageBytes.size(), at) || !checksumHolds(pageBytes.data(), segments, body))
            return false;
        page.beginsVorbis = beginsStream && body >= static_cast<std::int64_t>(sizeof kVorbisIdentification) &&
                            std::memcmp(pageBytes.data() + kHeaderBytes + segments, kVorbisIdentification,
                                        sizeof kVorbisIdentification) == 0;
        return true;
    }

    // The first page at or after `from` whose checksum holds; false when there
    // is none, or the work of finding it passed the bound.
    bool nextPage(std::int64_t from, std::int64_t& at, Page& page) {
        for (std::int64_t candidate = from; candidate + 4 <= size && budget > 0; ++candidate) {
            const unsigned char* bytes = bytesAt(candidate, 4);
            if (bytes == nullptr)
                return false;
            if (std::memcmp(bytes, "OggS", 4) == 0 && pageAt(candidate, true, page)) {
                at = candidate;
                return true;
            }
            --budget;
        }
        return false;
    }

private:
    // `bytes` bytes of the file from `at` (at most a page header), through
    // the window; null when they cannot be read.
    const unsigned char* bytesAt(std::int64_t at, std::int64_t bytes) {
        if (at < start || at + bytes > start + held) {
            start = at;
            held = std::min<std::int64_t>(static_cast<std::int64_t>(window.size()), size - at);
            DecodeProgress::note();
            if (held < bytes || !readAt(fd, window.data(), static_cast<std::size_t>(held), at)) {
                held = 0;
                return nullptr;
            }
        }
        return window.data() + (at - start);
    }

    static bool checksumHolds(unsigned char* bytes, int segments, std::int64_t body) {
        unsigned char stored[4];
        std::memcpy(stored, bytes + 22, 4);
        ogg_page page{bytes, kHeaderBytes + segments, bytes + kHeaderBytes + segments, static_cast<long>(body)};
        ogg_page_checksum_set(&page);   // writes the computed checksum over the stored one
        const bool holds = std::memcmp(stored, bytes + 22, 4) == 0;
        std::memcpy(bytes + 22, stored, 4);
        return holds;
    }

    int fd;
    std::int64_t size;
    std::int64_t budget;   // bytes a resync may still pass over or check
    std::vector<unsigned char> window;      // file bytes from `start`, `held` of them
    std::vector<unsigned char> pageBytes;   // a whole page, to check its checksum
    std::int64_t start = 0;
    std::int64_t held = 0;
};

} // namespace

std::vector<std::int64_t> OggChainSplit::partStarts(int fd, std::int64_t size) {
    std::vector<std::int64_t> starts{0};
    std::vector<std::uint32_t> serials;   // of the current part's Vorbis streams
    PageWalk walk(fd, size);
    std::int64_t at = 0;
    Page page;
    for (;;) {
        // `at` is where the last page taken ends: a resync starts past it.
        if (!walk.pageAt(at, false, page) && !walk.nextPage(at + 1, at, page))
            return starts;
        if (page.beginsVorbis) {
            if (std::find(serials.begin(), serials.end(), page.serial) != serials.end()) {
                starts.push_back(at);
                serials.clear();
            }
            serials.push_back(page.serial);
        }
        at += page.bytes;
    }
}

} // namespace quenlar::engine
