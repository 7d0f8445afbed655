#include "engine/assets/VorbisFileDecoder.h"

#include "engine/assets/DecodeProgress.h"
#include "engine/assets/FileDescriptorStream.h"
#include "engine/assets/HeldFrames.h"
#include "engine/assets/OggChainSplit.h"

#include <vorbis/vorbisfile.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace quenlar::engine {
namespace {

// A span of the file as libvorbisfile's callbacks see it, a file of its own:
// pread at base + a position of its own, so several handles can read one
// descriptor.
struct Source {
    int fd = -1;
    std::int64_t base = 0;
    std::int64_t size = 0;
    std::int64_t position = 0;
};

std::size_t readSource(void* into, std::size_t size, std::size_t count, void* opaque) {
    auto& source = *static_cast<Source*>(opaque);
    if (size == 0 || source.position >= source.size)
        return 0;
    const auto wanted = static_cast<std::int64_t>(std::min(count, static_cast<std::size_t>(1) << 30) * size);
    const auto bytes = static_cast<std::size_t>(std::min(wanted, source.size - source.position));
    ssize_t got = 0;
    do
        got = ::pread(source.fd, into, bytes, source.base + source.position);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return 0;
    DecodeProgress::note();
    source.position += got;
    return static_cast<std::size_t>(got) / size;
}

int seekSource(void* opaque, ogg_int64_t offset, int whence) {
    auto& source = *static_cast<Source*>(opaque);
    std::int64_t base = 0;
    if (whence == SEEK_CUR)
        base = source.position;
    else if (whence == SEEK_END)
        base = source.size;
    else if (whence != SEEK_SET)
        return -1;
    if (offset < -base || offset > source.size - base + (std::int64_t{1} << 40))
        return -1;
    source.position = base + offset;
    return 0;
}

long tellSource(void* opaque) {
    return static_cast<long>(static_cast<Source*>(opaque)->position);
}

constexpr ov_callbacks kCallbacks{readSource, seekSource, nullptr, tellSource};

// One libvorbisfile handle over a span of the descriptor; cleared with it.
struct Handle {
    Source source;
    OggVorbis_File file{};
    bool open = false;

    explicit Handle(const Source& span) : source{span.fd, span.base, span.size, 0} {
        open = ov_open_callbacks(&source, &file, nullptr, 0, kCallbacks) == 0;
        // Opening a chained file leaves it positioned in its last link (the
        // scan of the links ends there): every read starts at the first.
        if (open && file.links > 1 && ov_raw_seek(&file, 0) != 0) {
            ov_clear(&file);
            open = false;
        }
    }
    ~Handle() {
        if (open)
            ov_clear(&file);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// The largest n up to `claimed` such that frame start + n - 1 decodes, on a
// handle of its own: seeking there is how libvorbisfile tells.
std::int64_t decodableFrames(const Source& span, std::int64_t start, std::int64_t claimed) {
    Handle probe(span);
    if (!probe.open)
        return claimed;
    return heldFrames(claimed, [&](std::int64_t frame) {
        if (ov_pcm_seek(&probe.file, start + frame) != 0)
            return false;
        float** pcm = nullptr;
        int section = 0;
        return ov_read_float(&probe.file, &pcm, 1, &section) > 0;
    });
}

// The end of a link's first audio page (its header read with pread); -1 when
// there is no such page.
std::int64_t firstAudioPageEnd(const Source& span, const OggVorbis_File& file, int link) {
    if (file.dataoffsets == nullptr || link < 0 || link >= file.links)
        return -1;
    const std::int64_t at = file.dataoffsets[link];
    unsigned char header[27 + 255];
    if (at < 0 || at + 27 > span.size || ::pread(span.fd, header, 27, span.base + at) != 27)
        return -1;
    const int segments = header[26];
    if (::pread(span.fd, header + 27, static_cast<std::size_t>(segments), span.base + at + 27) != segments)
        return -1;
    std::int64_t end = at + 27 + segments;
    for (int i = 0; i < segments; ++i)
        end += header[27 + i];
    return end;
}

// A straight read of link `link` from where the handle stands through the
// link's first audio page: the frames it yielded, and whether the link ended
// within that page (ended) or the read could not go on (failed).
struct FirstPageRead {
    bool failed = false;
    bool ended = false;
    std::int64_t frames = 0;
};

FirstPageRead readFirstAudioPage(Handle& probe, int link) {
    FirstPageRead result;
    const std::int64_t pageEnd = firstAudioPageEnd(probe.source, probe.file, link);
    if (pageEnd < 0) {
        result.failed = true;
        return result;
    }
    while (ov_raw_tell(&probe.file) <= pageEnd) {
        float** pcm = nullptr;
        int section = 0;
        const long got = ov_read_float(&probe.file, &pcm, 4096, &section);
        if (got == OV_HOLE)
            continue;
        if (got < 0) {
            result.failed = true;
            return result;
        }
        if (got == 0 || section != link) {
            result.ended = true;
            return result;
        }
        result.frames += got;
    }
    return result;
}

// How the straight decode's frames stand to the granule positions. libvorbis
// applies a first page's start trim at the page's last packet and at most by
// that packet's output (what came before has been handed out already), and a
// stream of one audio page is cut at its end instead: so the decode can hold
// more frames than the granule positions count. Read straight through the
// first audio page on a handle of its own: `frames` is the decode's whole
// length when it ended there (exact), else the frames it yields beyond what
// the granule positions count (0 for a stream without a start trim).
struct StartOfDecode {
    bool ended = false;
    std::int64_t frames = 0;
};

StartOfDecode startOfDecode(const Source& span, std::int64_t start) {
    Handle probe(span);
    if (!probe.open)
        return {};
    const FirstPageRead first = readFirstAudioPage(probe, 0);
    if (first.failed)
        return {};
    if (first.ended)
        return {true, first.frames};
    return {false, std::clamp<std::int64_t>(first.frames - (ov_pcm_tell(&probe.file) - start), 0, first.frames)};
}

// The frames a straight read of a chain yields, counted by reading it through
// on a handle of its own: for a chain whose links' first pages cannot be read
// as linkFrames needs.
std::int64_t readThrough(Handle& probe) {
    if (ov_raw_seek(&probe.file, 0) != 0)
        return 0;
    std::int64_t frames = 0;
    for (;;) {
        float** pcm = nullptr;
        int section = 0;
        const long got = ov_read_float(&probe.file, &pcm, 4096, &section);
        if (got == OV_HOLE)
            continue;
        if (got <= 0)
            return frames;
        frames += got;
    }
}

// The frames a straight read yields of link `link`, whose first frame is the
// chain's frame `before` by the granule positions; -1 when its first audio page
// cannot be read. The link is read straight from its start through its first
// audio page, which may trim the link's start by other than its granule
// position says (see startOfDecode); past that page the granule positions
// count the frames, as for one stream.
std::int64_t linkFrames(Handle& probe, int link, std::int64_t before) {
    if (ov_raw_seek(&probe.file, probe.file.offsets[link]) != 0)
        return -1;
    const FirstPageRead first = readFirstAudioPage(probe, link);
    if (first.failed)
        return -1;
    if (first.ended)
        return first.frames;
    const std::int64_t counted = std::max<std::int64_t>(ov_pcm_total(&probe.file, link), 0);
    const std::int64_t reached = ov_pcm_tell(&probe.file) - before;
    return first.frames + std::clamp<std::int64_t>(counted - reached, 0, counted);
}

// The frames a straight read of a chain yields: each link's own (linkFrames),
// in a few page reads per link rather than a decode of the whole chain.
std::int64_t chainFrames(const Source& span) {
    Handle probe(span);
    if (!probe.open)
        return 0;
    std::int64_t frames = 0;
    std::int64_t before = 0;
    for (int link = 0; link < probe.file.links; ++link) {
        const std::int64_t own = linkFrames(probe, link, before);
        if (own < 0)
            return readThrough(probe);
        frames += own;
        before += std::max<std::int64_t>(ov_pcm_total(&probe.file, link), 0);
    }
    return frames;
}

// The frames a straight read of a part yields, and those its granule
// positions declare.
std::int64_t partFrames(Handle& handle, std::int64_t claimed) {
    if (handle.file.links > 1)
        return chainFrames(handle.source);
    // Positions count from the stream's granule origin; a straight read starts
    // at the first frame left after the start trim.
    const std::int64_t start = std::clamp<std::int64_t>(ov_pcm_tell(&handle.file), 0, claimed);
    const StartOfDecode head = startOfDecode(handle.source, start);
    return head.ended ? head.frames : head.frames + decodableFrames(handle.source, start, claimed - start);
}

// Whether every link of a part has the channels and rate of `first`.
bool linksAgree(OggVorbis_File& file, const vorbis_info& first) {
    for (int link = 0; link < file.links; ++link) {
        const vorbis_info* info = ov_info(&file, link);
        if (info == nullptr || info->channels != first.channels || info->rate != first.rate)
            return false;
    }
    return true;
}

// The engine's channel order is WAV's (and FLAC's): FL FR FC LFE BL BR FLC FRC
// BC SL SR, in the order of the speakers a file holds. Vorbis I defines its
// own for 1 to 8 channels; entry c of a row is the Vorbis channel that becomes
// channel c. Beyond 8 channels the order is the application's: kept as it is.
constexpr int kMappedChannels = 8;
constexpr int kWavFromVorbis[kMappedChannels][kMappedChannels] = {
    {0},                        // mono
    {0, 1},                     // FL FR
    {0, 2, 1},                  // FL C FR          -> FL FR C
    {0, 1, 2, 3},               // FL FR BL BR
    {0, 2, 1, 3, 4},            // FL C FR BL BR    -> FL FR C BL BR
    {0, 2, 1, 5, 3, 4},         // FL C FR BL BR LFE -> FL FR C LFE BL BR
    {0, 2, 1, 6, 5, 3, 4},      // FL C FR SL SR BC LFE -> FL FR C LFE BC SL SR
    {0, 2, 1, 7, 5, 6, 3, 4},   // FL C FR SL SR BL BR LFE -> FL FR C LFE BL BR SL SR
};

int vorbisChannelOf(int channel, int channels) {
    return channels <= kMappedChannels ? kWavFromVorbis[channels - 1][channel] : channel;
}

} // namespace

// One part of the file (OggChainSplit), the frames a straight read of it
// yields, and its handle while the decode is in it: one part's handle is open
// at a time, so the decoder's memory does not grow with the number of parts.
struct VorbisFileDecoder::Part {
    Source span;
    std::int64_t length = 0;
};

struct VorbisFileDecoder::State {
    std::unique_ptr<FileDescriptorStream> stream;   // owns the descriptor
    std::vector<Part> parts;
    std::size_t current = 0;
    std::unique_ptr<Handle> handle;   // of parts[current], once the decode reaches it
    std::int64_t read = 0;            // frames read of parts[current]
};

VorbisFileDecoder::VorbisFileDecoder() : state(std::make_unique<State>()) {}

VorbisFileDecoder::~VorbisFileDecoder() = default;

std::unique_ptr<AudioFileDecoder> VorbisFileDecoder::tryOpen(std::unique_ptr<FileDescriptorStream>& stream,
                                                            bool& linksDiffer) {
    linksDiffer = false;
    const int fd = stream->descriptor();
    const std::int64_t size = stream->getTotalLength();
    auto whole = std::make_unique<Handle>(Source{fd, 0, size});
    if (!whole->open)
        return nullptr;
    const vorbis_info* info = ov_info(&whole->file, 0);
    if (info == nullptr || info->channels < 1 || info->rate <= 0)
        return nullptr;
    const vorbis_info shape = *info;

    std::unique_ptr<VorbisFileDecoder> decoder(new VorbisFileDecoder());
    decoder->channels = shape.channels;
    decoder->rate = static_cast<double>(shape.rate);
    const std::vector<std::int64_t> starts = OggChainSplit::partStarts(fd, size);
    if (starts.size() > 1)
        whole.reset();
    for (std::size_t n = 0; n < starts.size(); ++n) {
        const std::int64_t end = n + 1 < starts.size() ? starts[n + 1] : size;
        const Source span{fd, starts[n], end - starts[n], 0};
        auto handle = whole ? std::move(whole) : std::make_unique<Handle>(span);
        DecodeProgress::note();
        if (!handle->open)
            return nullptr;
        if (!linksAgree(handle->file, shape)) {
            linksDiffer = true;
            return nullptr;
        }
        const std::int64_t claimed = std::max<std::int64_t>(ov_pcm_total(&handle->file, -1), 0);
        const std::int64_t length = partFrames(*handle, claimed);
        decoder->claimed += claimed;
        decoder->length += length;
        decoder->state->parts.push_back(Part{span, length});
        if (starts.size() == 1)
            decoder->state->handle = std::move(handle);
    }
    decoder->state->stream = std::move(stream);
    return decoder;
}

// The handle of the part the decode is in, opened when the decode reaches the
// part and closed when it leaves it; null when it does not open.
OggVorbis_File* VorbisFileDecoder::currentFile() {
    if (!state->handle) {
        state->handle = std::make_unique<Handle>(state->parts[state->current].span);
        state->read = 0;
    }
    return state->handle->open ? &state->handle->file : nullptr;
}

int VorbisFileDecoder::read(float* const* dest, int maxFrames) {
    int written = 0;
    while (written < maxFrames && position < length && state->current < state->parts.size()) {
        const Part& part = state->parts[state->current];
        if (state->read >= part.length) {
            state->handle.reset();
            state->read = 0;
            ++state->current;
            continue;
        }
        OggVorbis_File* opened = currentFile();
        if (opened == nullptr)
            break;
        OggVorbis_File& file = *opened;
        const auto wanted = static_cast<int>(std::min<std::int64_t>(maxFrames - written, part.length - state->read));
        float** pcm = nullptr;
        int section = 0;
        const long got = ov_read_float(&file, &pcm, wanted, &section);
        DecodeProgress::note();
        if (got == OV_HOLE)
            continue;   // a gap in the pages: the decode goes on after it
        if (got <= 0)
            break;
        const vorbis_info* info = ov_info(&file, section);
        if (info == nullptr || info->channels != channels || static_cast<double>(info->rate) != rate) {
            length = position;   // a link of another shape (refused when opening) ends the audio
            break;
        }
        for (int c = 0; c < channels; ++c) {
            const float* from = pcm[vorbisChannelOf(c, channels)];
            std::copy(from, from + got, dest[c] + written);
        }
        written += static_cast<int>(got);
        position += got;
        state->read += got;
    }
    return written;
}

} // namespace quenlar::engine
