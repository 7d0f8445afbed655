/*
 * The child calls send, which writes the header and then each channel's block through sendAll. The
 * engine opens a pipe whose read end does not block and calls readAvailable as bytes arrive. That
 * fills the header first and, once the header is valid, the asset's sample block. finish then
 * drains the rest and checks the result against the shape the caller expects. open resets every
 * field, so one object can serve several decodes in turn.
 */
#include "engine/assets/DecodedSamplePipe.h"

#include "engine/assets/DecodeProgress.h"
#include "engine/platform/ProcessStdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <new>

namespace quenlar::engine {
namespace {

// Writes all bytes a piece at a time, each a sign of the decode's progress.
bool sendAll(int fd, const void* data, std::size_t bytes) {
    const auto* from = static_cast<const char*>(data);
    // Example: 5,000,000 bytes go as four 1,048,576-byte writes and one of 805,696, with a
    // progress note after each.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    for (std::size_t done = 0; done < bytes; done += kPiece) {
        if (!writeAll(fd, from + done, std::min(bytes - done, kPiece)))
            return false;
        DecodeProgress::note();
    }
    return true;
}

} // namespace

bool DecodedSamplePipe::send(int fd, const AudioAsset& asset, double sourceRate) {
    Header header;
    header.channels = asset.numChannels();
    header.frames = asset.numFrames();
    header.sampleRate = asset.sampleRate;
    header.sourceRate = sourceRate;
    if (!sendAll(fd, &header, sizeof header))
        return false;
    // The reader copies incoming bytes straight into the asset's sample block in arrival order.
    // The channel order here is therefore the order in which that block gets filled.
    for (int c = 0; c < header.channels; ++c)
        if (!sendAll(fd, asset.channel(c), static_cast<std::size_t>(header.frames) * sizeof(float)))
            return false;
    return true;
}

DecodedSamplePipe::~DecodedSamplePipe() {
    closeAll();
}

void DecodedSamplePipe::closeAll() {
    if (readFd >= 0)
        ::close(readFd);
    closeWriteEnd();
    readFd = -1;
}

void DecodedSamplePipe::closeWriteEnd() {
    if (writeFd >= 0)
        ::close(writeFd);
    writeFd = -1;
}

bool DecodedSamplePipe::open() {
    closeAll();
    header = Header{};
    headerBytes = 0;
    asset.reset();
    expected = received = 0;
    failed = false;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    readFd = ends[0];
    writeFd = ends[1];
    // Fewer, larger pieces where the system allows them.
    (void)::fcntl(writeFd, F_SETPIPE_SZ, 1 << 20);
    // Only the read end is non-blocking, so readAvailable returns on EAGAIN instead of waiting.
    // The child's writes still block until there is room.
    return ::fcntl(readFd, F_SETFL, O_NONBLOCK) == 0;
}

bool DecodedSamplePipe::readAvailable() {
    while (!failed && readFd >= 0) {
        char* into = nullptr;
        std::size_t room = 0;
        if (headerBytes < sizeof header) {
            into = reinterpret_cast<char*>(&header) + headerBytes;
            room = sizeof header - headerBytes;
        } else {
            // One byte past what was announced tells a child that sends more.
            into = reinterpret_cast<char*>(asset->samples.get()) + received;
            room = expected - received;
            // Every announced byte is in. A further readable byte means the child sent more than
            // its header said, and that fails the transfer.
            if (room == 0) {
                char extra;
                const ssize_t n = ::read(readFd, &extra, 1);
                if (n > 0)
                    failed = true;
                return !failed;
            }
        }
        const ssize_t n = ::read(readFd, into, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        // End of pipe or another read error leaves the verdict to finish, which compares received
        // with expected.
        if (n <= 0)
            return true;   // the pipe's end: finish() tells whether all came
        if (headerBytes < sizeof header) {
            headerBytes += static_cast<std::size_t>(n);
            if (headerBytes == sizeof header) {
                // Example: 2 channels of 48,000 frames pass and announce 2 x 48,000 x 4 = 384,000
                // sample bytes. 65 channels, a nonzero padding field or a non-finite rate fail.
                const bool valid = header.channels >= 1 && header.channels <= kMaxChannels && header.zero == 0 &&
                                   header.frames >= 1 && header.frames <= INT_MAX &&
                                   std::isfinite(header.sampleRate) && header.sampleRate > 0.0;
                if (!valid) {
                    failed = true;
                    break;
                }
                // A header can announce more memory than can be had; the transfer then fails
                // instead of throwing.
                try {
                    asset = std::make_shared<AudioAsset>();
                    asset->allocatePlanarBlock(header.channels, header.frames);
                } catch (const std::bad_alloc&) {
                    asset.reset();
                    failed = true;
                    break;
                }
                asset->sampleRate = header.sampleRate;
                expected = static_cast<std::size_t>(header.channels) * static_cast<std::size_t>(header.frames) *
                           sizeof(float);
            }
        } else {
            received += static_cast<std::size_t>(n);
        }
    }
    return !failed;
}

std::shared_ptr<const AudioAsset> DecodedSamplePipe::finish(int channels, std::int64_t frames, double sampleRate) {
    // Closing the engine's own copy of the write end lets the pipe end once the child's copies
    // close. Otherwise poll would never report the end.
    closeWriteEnd();
    while (!failed && readFd >= 0) {
        pollfd entry{readFd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, kQuietMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        if ((entry.revents & POLLIN) == 0)
            break;   // POLLHUP with nothing left: the pipe's end
        // A round that took nothing, such as the end of the pipe, stops the loop.
        const std::size_t before = headerBytes + received;
        if (!readAvailable() || headerBytes + received == before)
            break;
    }
    // The samples count only if all announced bytes came and the header matches the caller's
    // channels, frames and rate exactly. The rate is compared as a double.
    const bool whole = !failed && asset != nullptr && received == expected && header.channels == channels &&
                       header.frames == frames && header.sampleRate == sampleRate;
    closeAll();
    return whole ? std::move(asset) : nullptr;
}

} // namespace quenlar::engine
