#include "engine/assets/IsolatedAssetLoad.h"

#include "engine/assets/AssetStreamReader.h"
#include "engine/assets/IsolatedDecodeCheck.h"
#include "engine/platform/FileReplacement.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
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
// earlier run), held against what a child measured of the source.
std::shared_ptr<const AudioAsset> mapEarlier(int directoryFd, int sourceFd, const AssetCacheFile::SourceStamp& stamp,
                                             double sessionRate, bool& refused) {
    const std::string plain = AssetCacheFile::fileName(stamp, sessionRate, false);
    const std::string resampled = AssetCacheFile::fileName(stamp, sessionRate, true);
    if (!exists(directoryFd, plain) && !exists(directoryFd, resampled))
        return nullptr;
    IsolatedDecodeCheck::Measured source;
    if (!IsolatedDecodeCheck::measure(sourceFd, true, source)) {
        refused = true;
        return nullptr;
    }
    const bool resampling = resamples(source.sampleRate, sessionRate);
    const AssetCacheFile::Shape shape{
        static_cast<std::uint32_t>(source.channels),
        resampling ? AssetStreamReader::resampledLength(source.frames, source.sampleRate, sessionRate) : source.frames,
        resampling ? sessionRate : source.sampleRate,
        resampling ? source.sampleLimit * kResampledRangeFactor : source.sampleLimit};
    return AssetCacheFile::map(directoryFd, resampling ? resampled : plain, &shape);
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

} // namespace

std::shared_ptr<const AudioAsset> IsolatedAssetLoad::load(int sourceFd, const AssetCacheFile::SourceStamp& stamp,
                                                          double sessionRate) {
    bool defaultDirectory = false;
    const std::string directory = AssetCacheFile::directory(defaultDirectory);
    Descriptor cacheDir(AssetCacheFile::openDirectory(directory, defaultDirectory, false));
    if (cacheDir.fd >= 0) {
        bool refused = false;
        if (auto mapped = mapEarlier(cacheDir.fd, sourceFd, stamp, sessionRate, refused))
            return mapped;
        if (refused)
            return nullptr;
    }

    // The cache file's name follows from the source's rate: a child reads it
    // from the headers before another decodes the file.
    IsolatedDecodeCheck::Measured header;
    if (!IsolatedDecodeCheck::measure(sourceFd, false, header))
        return nullptr;
    const std::string name = AssetCacheFile::fileName(stamp, sessionRate, resamples(header.sampleRate, sessionRate));

    if (cacheDir.fd < 0)
        cacheDir.fd = AssetCacheFile::openDirectory(directory, defaultDirectory, true);
    FileReplacement file;
    FileReplacement::Options options;
    options.createMode = 0600;
    Descriptor memory;
    int output = -1;
    if (cacheDir.fd >= 0 && file.openIn(cacheDir.fd, name, options) == FileReplacement::Status::ok) {
        output = file.fd();
    } else {
        memory.fd = ::memfd_create("quenlar-asset", MFD_CLOEXEC);
        output = memory.fd;
    }
    IsolatedDecodeCheck::Decoded decoded;
    if (output < 0 || !IsolatedDecodeCheck::decode(sourceFd, sessionRate, output, decoded))
        return nullptr;
    // A file rewritten between the two children may be named wrongly: it is
    // then not published, and its next load makes its cache file.
    const bool nameFits = resamples(decoded.sourceRate, sessionRate) == resamples(header.sampleRate, sessionRate);

    const AssetCacheFile::Shape written{static_cast<std::uint32_t>(decoded.channels), decoded.frames,
                                        decoded.sampleRate};
    const std::int64_t dataBytes =
        static_cast<std::int64_t>(decoded.channels) * decoded.frames * static_cast<std::int64_t>(sizeof(float));
    if (!AssetCacheFile::holds(output, written))
        return nullptr;
    // Publishing closes the writer's descriptor, whether or not it succeeds:
    // should the file not be published or not map, its samples are read
    // through a descriptor of their own.
    const Descriptor samples(::fcntl(output, F_DUPFD_CLOEXEC, 0));
    if (samples.fd < 0)
        return nullptr;
    // The decoded samples are in the cache folder already: published, they
    // stay there for the next load of the unchanged file (an undo, a revert),
    // which maps them instead of decoding again. A small asset is still read
    // into memory, as if no file were kept.
    const bool published = file.fd() >= 0 && nameFits && AssetCacheFile::publish(file, name, written);
    if (published && dataBytes > AssetCacheFile::thresholdBytes()) {
        if (auto mapped = AssetCacheFile::map(cacheDir.fd, name, &written))
            return mapped;
    }
    try {
        return readWritten(samples.fd, decoded);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace quenlar::engine
