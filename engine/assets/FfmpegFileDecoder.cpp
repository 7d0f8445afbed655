#include "engine/assets/FfmpegFileDecoder.h"

#include "engine/assets/DecodeProgress.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace quenlar::engine {

namespace {

// The containers read here. Others are refused even when FFmpeg knows them: the
// engine reads sound files, not video or stream formats.
constexpr const char* kContainers = "mp3,mov,mp4,m4a,3gp,3g2,mj2,caf,aiff,wav,w64,flac";
constexpr int kIoBufferBytes = 64 * 1024;

void silenceLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback([](void*, int, const char*, va_list) {}); });
}

// The file as FFmpeg's custom I/O sees it: pread at a position of our own.
struct FileSource {
    int fd = -1;
    std::int64_t size = 0;
    std::int64_t position = 0;

    static int read(void* opaque, std::uint8_t* buffer, int bytes) {
        auto& self = *static_cast<FileSource*>(opaque);
        for (;;) {
            const ssize_t got = ::pread(self.fd, buffer, static_cast<std::size_t>(bytes), self.position);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return AVERROR_EOF;
            DecodeProgress::note();
            self.position += got;
            return static_cast<int>(got);
        }
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto& self = *static_cast<FileSource*>(opaque);
        switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return self.size;
        case SEEK_SET: break;
        case SEEK_CUR: offset += self.position; break;
        case SEEK_END: offset += self.size; break;
        default: return AVERROR(EINVAL);
        }
        if (offset < 0)
            return AVERROR(EINVAL);
        self.position = offset;
        return offset;
    }
};

// One opened container over the file and the index of its audio stream. The
// length count opens a second one so that counting never disturbs decoding.
struct Container {
    FileSource source;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    int stream = -1;

    Container() = default;
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
    ~Container() {
        if (format != nullptr)
            avformat_close_input(&format);
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    bool open(int fd, std::int64_t size) {
        source = FileSource{fd, size, 0};
        auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
        if (buffer == nullptr)
            return false;
        io = avio_alloc_context(buffer, kIoBufferBytes, 0, &source, &FileSource::read, nullptr, &FileSource::seek);
        if (io == nullptr) {
            av_free(buffer);
            return false;
        }
        format = avformat_alloc_context();
        if (format == nullptr)
            return false;
        format->pb = io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        format->format_whitelist = av_strdup(kContainers);
        if (avformat_open_input(&format, "", nullptr, nullptr) < 0)
            return false;   // avformat_open_input freed the context
        if (avformat_find_stream_info(format, nullptr) < 0)
            return false;
        stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        return stream >= 0;
    }

    AVStream* audio() const { return format->streams[stream]; }
    bool isMp4() const { return std::strncmp(format->iformat->name, "mov,", 4) == 0; }
};

std::int64_t toFrames(std::int64_t ticks, AVRational timeBase, int rate) {
    return av_rescale_q(ticks, timeBase, AVRational{1, rate});
}

// The encoder delay and padding a packet's side data marks to be dropped.
std::int64_t skipSamples(const AVPacket& packet) {
    std::size_t bytes = 0;
    const auto* skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &bytes);
    if (skip == nullptr || bytes < 8)
        return 0;
    return static_cast<std::int64_t>(AV_RL32(skip)) + static_cast<std::int64_t>(AV_RL32(skip + 4));
}

// Frames a full decode yields, from the packets alone: their durations less the
// samples the demuxer marks to be skipped at the start and the end (encoder
// delay and padding). Reads every packet header, decodes nothing.
std::int64_t countFrames(int fd, std::int64_t size, int rate) {
    Container counter;
    if (!counter.open(fd, size))
        return 0;
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr)
        return 0;
    std::int64_t ticks = 0, skipped = 0;
    while (av_read_frame(counter.format, packet) >= 0) {
        if (packet->stream_index == counter.stream && packet->duration > 0) {
            ticks += packet->duration;
            skipped += skipSamples(*packet);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return std::max<std::int64_t>(0, toFrames(ticks, counter.audio()->time_base, rate) - skipped);
}

template <typename T>
void convert(const AVFrame& frame, int from, int count, int channels, bool planar, float* const* dest, int at,
             float scale, float offset) {
    for (int c = 0; c < channels; ++c) {
        float* out = dest[c] + at;
        if (planar) {
            const T* in = reinterpret_cast<const T*>(frame.extended_data[c]) + from;
            for (int n = 0; n < count; ++n)
                out[n] = (static_cast<float>(in[n]) - offset) * scale;
        } else {
            const T* in = reinterpret_cast<const T*>(frame.extended_data[0]) + static_cast<std::ptrdiff_t>(from) * channels + c;
            for (int n = 0; n < count; ++n)
                out[n] = (static_cast<float>(in[static_cast<std::ptrdiff_t>(n) * channels]) - offset) * scale;
        }
    }
}

// Copies `count` frames from frame position `from` into dest at `at`, as floats
// in [-1, 1): integers over 2^(bits-1), unsigned 8-bit about 128.
bool copyFrames(const AVFrame& frame, int from, int count, int channels, float* const* dest, int at) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: convert<std::uint8_t>(frame, from, count, channels, planar, dest, at, 1.0f / 128.0f, 128.0f); return true;
    case AV_SAMPLE_FMT_S16: convert<std::int16_t>(frame, from, count, channels, planar, dest, at, 1.0f / 32768.0f, 0.0f); return true;
    case AV_SAMPLE_FMT_S32: convert<std::int32_t>(frame, from, count, channels, planar, dest, at, 1.0f / 2147483648.0f, 0.0f); return true;
    case AV_SAMPLE_FMT_S64: convert<std::int64_t>(frame, from, count, channels, planar, dest, at, 1.0f / 9223372036854775808.0f, 0.0f); return true;
    case AV_SAMPLE_FMT_FLT: convert<float>(frame, from, count, channels, planar, dest, at, 1.0f, 0.0f); return true;
    case AV_SAMPLE_FMT_DBL: convert<double>(frame, from, count, channels, planar, dest, at, 1.0f, 0.0f); return true;
    default: return false;
    }
}

} // namespace

struct FfmpegFileDecoder::State {
    Container container;
    std::int64_t fileSize = 0;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int frameUsed = 0;        // frames of `frame` already delivered
    bool haveFrame = false;
    bool draining = false;    // the demuxer is done; the decoder is being flushed
    bool ended = false;
    std::int64_t produced = 0;
    std::int64_t limit = -1;  // the MP4 edit list's length; -1 when the packets decide
    // The packets read so far, counted as countFrames counts them: what the
    // decode must come to, damaged packets included.
    std::int64_t packetTicks = 0;
    std::int64_t skippedFrames = 0;
    bool decoded = false;     // some packet gave audio

    ~State() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        ::close(container.source.fd);
    }
};

FfmpegFileDecoder::~FfmpegFileDecoder() = default;

std::unique_ptr<AudioFileDecoder> FfmpegFileDecoder::tryOpen(int fd, std::int64_t sizeBytes) {
    silenceLog();
    std::unique_ptr<FfmpegFileDecoder> decoder(new FfmpegFileDecoder());
    decoder->state = std::make_unique<State>();
    auto& s = *decoder->state;
    s.fileSize = sizeBytes;
    if (!s.container.open(fd, sizeBytes)) {
        s.container.source.fd = fd;   // closed by ~State
        return nullptr;
    }
    const AVCodecParameters& parameters = *s.container.audio()->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr || parameters.sample_rate <= 0 || parameters.ch_layout.nb_channels <= 0)
        return nullptr;
    s.codec = avcodec_alloc_context3(codec);
    s.packet = av_packet_alloc();
    s.frame = av_frame_alloc();
    if (s.codec == nullptr || s.packet == nullptr || s.frame == nullptr ||
        avcodec_parameters_to_context(s.codec, &parameters) < 0)
        return nullptr;
    s.codec->pkt_timebase = s.container.audio()->time_base;
    if (avcodec_open2(s.codec, codec, nullptr) < 0)
        return nullptr;

    decoder->channels = parameters.ch_layout.nb_channels;
    decoder->rate = parameters.sample_rate;
    switch (av_get_packed_sample_fmt(s.codec->sample_fmt)) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S64:
        decoder->limit = 1.0f;
        break;
    default:
        break;
    }
    const AVStream& stream = *s.container.audio();
    if (s.container.isMp4() && stream.duration > 0)
        s.limit = toFrames(stream.duration, stream.time_base, parameters.sample_rate);
    return decoder;
}

std::int64_t FfmpegFileDecoder::lengthFrames() {
    const auto& s = *state;
    if (s.limit >= 0)
        return s.limit;
    return countFrames(s.container.source.fd, s.fileSize, static_cast<int>(rate));
}

std::int64_t FfmpegFileDecoder::declaredFrames() const {
    const AVStream& stream = *state->container.audio();
    return stream.duration > 0 ? toFrames(stream.duration, stream.time_base, static_cast<int>(rate)) : -1;
}

bool FfmpegFileDecoder::nextFrame() {
    auto& s = *state;
    av_frame_unref(s.frame);
    s.haveFrame = false;
    while (!s.ended) {
        const int received = avcodec_receive_frame(s.codec, s.frame);
        if (received == 0) {
            // A damaged stream can change its layout mid-way; such frames are dropped.
            if (s.frame->ch_layout.nb_channels == channels && s.frame->sample_rate == static_cast<int>(rate) &&
                s.frame->nb_samples > 0) {
                s.frameUsed = 0;
                s.haveFrame = true;
                return true;
            }
            av_frame_unref(s.frame);
            continue;
        }
        if (received != AVERROR(EAGAIN) || s.draining) {
            s.ended = true;
            break;
        }
        if (av_read_frame(s.container.format, s.packet) < 0) {
            s.draining = true;
            avcodec_send_packet(s.codec, nullptr);
            continue;
        }
        if (s.packet->stream_index == s.container.stream) {
            if (s.packet->duration > 0) {
                s.packetTicks += s.packet->duration;
                s.skippedFrames += skipSamples(*s.packet);
            }
            avcodec_send_packet(s.codec, s.packet);   // a packet the decoder refuses is skipped
        }
        av_packet_unref(s.packet);
    }
    return false;
}

int FfmpegFileDecoder::read(float* const* dest, int maxFrames) {
    auto& s = *state;
    int written = 0;
    while (written < maxFrames) {
        if (s.limit >= 0 && s.produced >= s.limit)
            break;
        if ((!s.haveFrame || s.frameUsed >= s.frame->nb_samples) && !nextFrame()) {
            // Packets the decoder refused (a damaged or cut-off frame) still count:
            // their time is silence, so the audio is as long as the packets say,
            // which is what the probe reports. A file none of whose packets
            // decode stays without audio (and is refused).
            const std::int64_t owed =
                s.limit >= 0 || !s.decoded ? 0
                             : toFrames(s.packetTicks, s.container.audio()->time_base, static_cast<int>(rate)) -
                                   s.skippedFrames - s.produced;
            const auto count = static_cast<int>(std::min<std::int64_t>(owed, maxFrames - written));
            if (count <= 0)
                break;
            for (int c = 0; c < channels; ++c)
                std::fill_n(dest[c] + written, count, 0.0f);
            written += count;
            s.produced += count;
            continue;
        }
        auto count = std::min(s.frame->nb_samples - s.frameUsed, maxFrames - written);
        if (s.limit >= 0)
            count = static_cast<int>(std::min<std::int64_t>(count, s.limit - s.produced));
        if (!copyFrames(*s.frame, s.frameUsed, count, channels, dest, written)) {
            s.ended = true;
            break;
        }
        s.frameUsed += count;
        written += count;
        s.produced += count;
        s.decoded = true;
    }
    return written;
}

} // namespace quenlar::engine
