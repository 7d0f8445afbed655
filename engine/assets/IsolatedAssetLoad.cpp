#include "engine/assets/IsolatedAssetLoad.h"

#include "engine/assets/AssetStreamReader.h"
#include "engine/assets/AudioFileDecoder.h"
#include "engine/assets/IsolatedDecodeCheck.h"
#include "engine/assets/SourceCacheFile.h"
#include "engine/platform/FileReplacement.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

// Closes a descriptor on every path out.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int d) : fd(d) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

bool resamples(double fileRate, double sessionRate) {
    return fileRate > 0.0 && std::abs(fileRate - sessionRate) > 1e-6;
}

// See AssetLoader: the Lagrange resampler's output stays within this factor of its input's range.
constexpr float kResampledRangeFactor = 1.5f;

bool exists(int directoryFd, const std::string& name) {
    struct stat st {};
    return ::fstatat(directoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A cache file of the unchanged source made earlier (by this engine or an
// earlier run), held against what a child measured of the source and
// against the source itself (SourceCacheFile).
std::shared_ptr<const AudioAsset> mapEarlier(int directoryFd, int sourceFd, const std::string& path,
                                             FileIdentity& file, double sessionRate, bool& refused,
                                             bool& linksDiffer) {
    const SourceCacheFile plain(path, file, sessionRate, false);
    const SourceCacheFile resampled(path, file, sessionRate, true);
    if (!exists(directoryFd, plain.name()) && !exists(directoryFd, resampled.name()))
        return nullptr;
    IsolatedDecodeCheck::Measured source;
    if (!IsolatedDecodeCheck::measure(sourceFd, true, source)) {
        refused = true;
        linksDiffer = source.linksDiffer;
        return nullptr;
    }
    const bool resampling = resamples(source.sampleRate, sessionRate);
    const AssetCacheFile::Shape shape{
        static_cast<std::uint32_t>(source.channels),
        resampling ? AssetStreamReader::resampledLength(source.frames, source.sampleRate, sessionRate) : source.frames,
        resampling ? sessionRate : source.sampleRate,
        resampling ? source.sampleLimit * kResampledRangeFactor : source.sampleLimit};
    return (resampling ? resampled : plain)
        .mapCurrent(directoryFd, path, file, shape,
                    SourceCacheFile::hashBound(shape.channels, source.frames, AudioFileDecoder::kWidestSampleBytes));
}

// The samples a child wrote to `fd` (a cache file's layout of `decoded`), read
// into one block of memory; empty when the file holds less.
std::shared_ptr<const AudioAsset> readWritten(int fd, const IsolatedDecodeCheck::Decoded& decoded) {
    auto asset = std::make_shared<AudioAsset>();
    float* block = asset->allocatePlanarBlock(decoded.channels, decoded.frames);
    const std::size_t bytes =
        static_cast<std::size_t>(decoded.channels) * static_cast<std::size_t>(decoded.frames) * sizeof(float);
    std::size_t done = 0;
    auto* into = reinterpret_cast<char*>(block);
    while (done < bytes) {
        const ssize_t got = ::pread(fd, into + done, bytes - done,
                                    static_cast<off_t>(AssetCacheFile::kHeaderBytes + static_cast<std::int64_t>(done)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return nullptr;
        done += static_cast<std::size_t>(got);
    }
    asset->sampleRate = decoded.sampleRate;
    return asset;
}

// Copies the layout a child wrote to `from` into a new cache file `name` of
// the folder and publishes it there; false, with nothing left in the folder,
// when the folder cannot take it (full, over a quota or a file-size limit).
// A `durable` copy is synced before it gets its name; another is only renamed.
bool publishCopy(int directoryFd, const SourceCacheFile& cacheFile, std::uint64_t contentHash, int from,
                 const AssetCacheFile::Shape& shape, bool durable) {
    const std::string& name = cacheFile.name();
    FileReplacement file;
    FileReplacement::Options options;
    options.createMode = 0600;
    options.durable = durable;
    if (file.openIn(directoryFd, name, options) != FileReplacement::Status::ok)
        return false;
    const std::int64_t bytes =
        AssetCacheFile::kHeaderBytes + static_cast<std::int64_t>(shape.channels) * shape.frames * 4;
    off_t offset = 0;
    while (offset < bytes) {
        const ssize_t n = ::sendfile(file.fd(), from, &offset,
                                     static_cast<std::size_t>(std::min<std::int64_t>(bytes - offset, 1 << 30)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            file.discard();
            return false;
        }
    }
    return AssetCacheFile::publish(file, name, shape, cacheFile.record(contentHash));
}

} // namespace

std::shared_ptr<const AudioAsset> IsolatedAssetLoad::load(int sourceFd, const std::string& path, FileIdentity& file,
                                                          double sessionRate, AudioFileDecoder::OpenError& refusal) {
    refusal = AudioFileDecoder::OpenError::unreadable;
    bool defaultDirectory = false;
    const std::string directory = AssetCacheFile::directory(defaultDirectory);
    Descriptor cacheDir(AssetCacheFile::openDirectory(directory, defaultDirectory, false));
    if (cacheDir.fd >= 0) {
        bool refused = false;
        bool linksDiffer = false;
        if (auto mapped = mapEarlier(cacheDir.fd, sourceFd, path, file, sessionRate, refused, linksDiffer))
            return mapped;
        if (refused) {
            if (linksDiffer)
                refusal = AudioFileDecoder::OpenError::linksDiffer;
            return nullptr;
        }
    }

    // The child decodes into memory: what the cache folder can take (full, a
    // quota) never decides whether a file is readable. A file-size limit
    // bounds the in-memory file as well; the child lifts it up to the hard
    // limit, and a decode past that is refused with its cause. The engine
    // never decodes the file itself: it may change after the child's check.
    const Descriptor memory(::memfd_create("quenlar-asset", MFD_CLOEXEC));
    IsolatedDecodeCheck::Decoded decoded;
    if (memory.fd < 0 || !IsolatedDecodeCheck::decode(sourceFd, sessionRate, memory.fd, decoded)) {
        // Samples past the hard limit come down a pipe into memory instead:
        // no file here can hold them, the cache folder's neither.
        if (decoded.outputLimited) {
            IsolatedDecodeCheck::Decoded piped;
            if (auto held = IsolatedDecodeCheck::decodeToMemory(sourceFd, sessionRate, piped))
                return held;
            refusal = AudioFileDecoder::OpenError::sizeLimited;
        }
        if (decoded.linksDiffer)
            refusal = AudioFileDecoder::OpenError::linksDiffer;
        return nullptr;
    }
    const AssetCacheFile::Shape written{static_cast<std::uint32_t>(decoded.channels), decoded.frames,
                                        decoded.sampleRate};
    if (!AssetCacheFile::holds(memory.fd, written))
        return nullptr;

    const std::int64_t dataBytes =
        static_cast<std::int64_t>(decoded.channels) * decoded.frames * static_cast<std::int64_t>(sizeof(float));
    // The decoded samples are kept as the source's cache file when the folder
    // can take them, at any size: the next load of the unchanged file (an
    // undo, a revert) maps them instead of decoding again. A large asset is
    // that file mapped, synced before it is named as every file the engine
    // plays from is. A small one, and one the folder cannot take (full, a
    // quota, a file-size limit), is played from memory: its copy only spares
    // a later load a decode, so it is named without waiting for the disk (a
    // sync per file would cost a batch of imports more than its decodes). The
    // file is named by the rate the child decoded the source at.
    // The copy records the hash of the source's bytes, taken after the
    // child read them (from the page cache): a file written meanwhile (its
    // status moved) has none and gets no cache file.
    const std::int64_t sourceFrames =
        decoded.sampleRate > 0.0
            ? static_cast<std::int64_t>(std::ceil(static_cast<double>(decoded.frames) * decoded.sourceRate /
                                                  decoded.sampleRate)) + 1
            : decoded.frames;
    file.contentHash = FileIdentity::hashWhileUnchanged(
        sourceFd, file,
        SourceCacheFile::hashBound(written.channels, sourceFrames, AudioFileDecoder::kWidestSampleBytes));
    if (cacheDir.fd < 0 && file.contentHash)
        cacheDir.fd = AssetCacheFile::openDirectory(directory, defaultDirectory, true);
    const SourceCacheFile cacheFile(path, file, sessionRate, resamples(decoded.sourceRate, sessionRate));
    const bool large = dataBytes > AssetCacheFile::thresholdBytes();
    const bool published = cacheDir.fd >= 0 && file.contentHash &&
                           publishCopy(cacheDir.fd, cacheFile, *file.contentHash, memory.fd, written, large);
    if (published && large) {
        if (auto mapped = AssetCacheFile::map(cacheDir.fd, cacheFile.name(), &written))
            return mapped;
    }
    try {
        return readWritten(memory.fd, decoded);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace quenlar::engine
