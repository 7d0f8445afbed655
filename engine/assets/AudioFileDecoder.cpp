#include "engine/assets/AudioFileDecoder.h"

#include "engine/assets/AudioHeaderCheck.h"
#include "engine/assets/FfmpegFileDecoder.h"
#include "engine/assets/FileDescriptorStream.h"
#include "engine/assets/IsolatedDecodeCheck.h"
#include "engine/assets/JuceFileDecoder.h"
#include "engine/assets/VorbisFileDecoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {

std::unique_ptr<AudioFileDecoder> AudioFileDecoder::open(const std::string& path, OpenError& error,
                                                         int* childOnlyFd) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        error = OpenError::notFound;
        return nullptr;
    }
    error = OpenError::unreadable;
    if (!S_ISREG(info.st_mode))
        return nullptr;
    // O_NONBLOCK: should the path have become a FIFO since the stat, opening it
    // must not wait for a writer; the type is checked again on the descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    const auto size = static_cast<std::int64_t>(info.st_size);
    // Every reader of a file (probe, load, cache) comes through here: a header
    // no real file has is refused before any decoder acts on it.
    if (!AudioHeaderCheck::admits(fd, size)) {
        ::close(fd);
        return nullptr;
    }
    auto stream = std::make_unique<FileDescriptorStream>(fd, size);
    std::unique_ptr<AudioFileDecoder> decoder = JuceFileDecoder::tryOpen(stream);
    // libvorbisfile and FFmpeg act on the file in a child process only
    // (opening either already decodes), or once a child's check passed.
    if (decoder == nullptr && childOnlyFd != nullptr && IsolatedDecodeCheck::enabled()) {
        *childOnlyFd = stream->releaseDescriptor();
        error = OpenError::childOnly;
        return nullptr;
    }
    if (decoder == nullptr && !IsolatedDecodeCheck::passes(stream->descriptor()))
        return nullptr;
    if (decoder == nullptr) {
        bool linksDiffer = false;
        decoder = VorbisFileDecoder::tryOpen(stream, linksDiffer);
        if (linksDiffer) {
            error = OpenError::linksDiffer;
            return nullptr;
        }
    }
    if (decoder == nullptr)
        decoder = FfmpegFileDecoder::tryOpen(stream->releaseDescriptor(), size);
    if (decoder == nullptr || !AudioHeaderCheck::plausibleShape(decoder->numChannels(), decoder->sampleRate()))
        return nullptr;
    error = OpenError::none;
    decoder->sizeBytes = size;
    return decoder;
}

} // namespace quenlar::engine
