#include "engine/assets/AssetCacheFile.h"

#include "engine/platform/FileReplacement.h"
#include "engine/platform/MappedFileGuard.h"

#include <juce_core/juce_core.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace quenlar::engine {

static_assert(std::endian::native == std::endian::little, "cache files are written in host order");

namespace {

constexpr std::size_t kWillNeedBytes = 16u * 1024 * 1024;

template <typename T>
T readField(const unsigned char* base, std::size_t offset) {
    T value;
    std::memcpy(&value, base + offset, sizeof(T));
    return value;
}

template <typename T>
void putField(unsigned char* base, std::size_t offset, T value) {
    std::memcpy(base + offset, &value, sizeof(T));
}

// Whether every sample's magnitude is at most limit (NaN is not). Branch-free
// over the whole block, so a file of valid samples is read at memory speed.
bool withinLimit(const float* samples, std::size_t count, float limit) {
    bool inside = true;
    for (std::size_t i = 0; i < count; ++i)
        inside &= std::fabs(samples[i]) <= limit;
    return inside;
}

// The nanoseconds of the modification time that mark a cache file as checked:
// derived from its name, its header fields and its size, and odd, so a
// filesystem that keeps coarser times never shows it by chance. A write by any
// program sets the modification time to the current time, which carries it
// only by a one-in-a-billion coincidence.
long sealNanos(const std::string& name, std::uint32_t channels, std::int64_t frames, double rate,
               std::int64_t sizeBytes) {
    const std::string key = name + "|" + std::to_string(channels) + "|" + std::to_string(frames) + "|" +
                            std::to_string(std::bit_cast<std::uint64_t>(rate)) + "|" + std::to_string(sizeBytes);
    return static_cast<long>(std::hash<std::string>{}(key) % 499'999'999u) * 2 + 1;
}

std::optional<AssetCacheFile::SourceRecord> parseRecord(const unsigned char* bytes) {
    if (readField<std::uint64_t>(bytes, 0) != AssetCacheFile::kRecordMagic)
        return std::nullopt;
    AssetCacheFile::SourceRecord record;
    record.slot = readField<std::uint64_t>(bytes, 8);
    record.device = readField<std::uint64_t>(bytes, 16);
    record.inode = readField<std::uint64_t>(bytes, 24);
    record.sizeBytes = readField<std::int64_t>(bytes, 32);
    record.mtimeNanos = readField<std::int64_t>(bytes, 40);
    record.ctimeNanos = readField<std::int64_t>(bytes, 48);
    record.contentHash = readField<std::uint64_t>(bytes, 56);
    return record;
}

void makeRecord(unsigned char (&bytes)[AssetCacheFile::kRecordBytes], const AssetCacheFile::SourceRecord& record) {
    putField<std::uint64_t>(bytes, 0, AssetCacheFile::kRecordMagic);
    putField<std::uint64_t>(bytes, 8, record.slot);
    putField<std::uint64_t>(bytes, 16, record.device);
    putField<std::uint64_t>(bytes, 24, record.inode);
    putField<std::int64_t>(bytes, 32, record.sizeBytes);
    putField<std::int64_t>(bytes, 40, record.mtimeNanos);
    putField<std::int64_t>(bytes, 48, record.ctimeNanos);
    putField<std::uint64_t>(bytes, 56, record.contentHash);
}

bool sameRecord(const AssetCacheFile::SourceRecord& a, const AssetCacheFile::SourceRecord& b) {
    return a.slot == b.slot && a.device == b.device && a.inode == b.inode && a.sizeBytes == b.sizeBytes &&
           a.mtimeNanos == b.mtimeNanos && a.ctimeNanos == b.ctimeNanos && a.contentHash == b.contentHash;
}

bool carriesSeal(const struct stat& st, long seal) { return st.st_mtim.tv_nsec == seal; }

// Gives an open cache file the seal, keeping the seconds of `seconds`. The
// owner may set the times through a read-only descriptor. False when the
// filesystem did not keep the nanoseconds (then the file is checked on each map).
bool applySeal(int fd, long seal, std::time_t seconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, seal}};
    struct stat st{};
    return ::futimens(fd, times) == 0 && ::fstat(fd, &st) == 0 && carriesSeal(st, seal);
}

std::shared_ptr<const AudioAsset> mapDescriptor(int fd, const std::string& name,
                                                const AssetCacheFile::Shape* expected) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size < AssetCacheFile::kHeaderBytes)
        return nullptr;
    const auto length = static_cast<std::size_t>(st.st_size);
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED)
        return nullptr;

    const auto* bytes = static_cast<const unsigned char*>(base);
    const auto magic = readField<std::uint32_t>(bytes, 0);
    const auto version = readField<std::uint32_t>(bytes, 4);
    const auto channels = readField<std::uint32_t>(bytes, 8);
    const auto frames = readField<std::int64_t>(bytes, 16);
    const auto rate = readField<double>(bytes, 24);

    // channels <= 64, so channels * 4 cannot overflow, and the division keeps the
    // size check free of the channels * frames * 4 product a crafted header could overflow.
    const bool valid = magic == AssetCacheFile::kMagic && version == AssetCacheFile::kVersion && channels >= 1 &&
                       channels <= AssetCacheFile::kMaxChannels && frames >= 0 && frames <= INT_MAX &&
                       std::isfinite(rate) && rate > 0.0 &&
                       static_cast<std::uint64_t>(frames) <=
                           (length - AssetCacheFile::kHeaderBytes) / (std::uint64_t{channels} * sizeof(float));
    // The source's record ends the file: bytes beyond what the header
    // promises are no samples of a damaged header.
    const std::uint64_t samplesEnd =
        valid ? AssetCacheFile::kHeaderBytes + std::uint64_t{channels} * sizeof(float) * static_cast<std::uint64_t>(frames)
              : 0;
    const bool exact = valid && length == samplesEnd + AssetCacheFile::kRecordBytes;
    // A file that does not hold what its source decodes to (a damaged header, a
    // planted or stale file) would play the wrong audio without a word.
    const bool matches = expected == nullptr || (channels == expected->channels && frames == expected->frames &&
                                                 rate == expected->sampleRate);
    std::unique_ptr<MappedFileGuard::Token> guard =
        valid && exact && matches ? MappedFileGuard::guard(base, length) : nullptr;
    const auto* samples = reinterpret_cast<const float*>(bytes + AssetCacheFile::kHeaderBytes);
    const std::size_t sampleCount = valid ? static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames) : 0;
    // The samples are read once per file: a file the engine wrote, or one whose
    // samples passed this check, carries the seal until any program writes to it.
    const long seal = valid ? sealNanos(name, channels, frames, rate, static_cast<std::int64_t>(st.st_size)) : 0;
    if (guard != nullptr && expected != nullptr && std::isfinite(expected->sampleLimit) && !carriesSeal(st, seal)) {
        ::madvise(base, length, MADV_WILLNEED);
        if (!withinLimit(samples, sampleCount, expected->sampleLimit) || guard->damaged()) {
            guard.reset();
        } else {
            // Sealed only when nothing changed the file while it was read (any
            // write moves its change time); a change after this is caught next time.
            struct stat after{};
            if (::fstat(fd, &after) == 0 && after.st_ctim.tv_sec == st.st_ctim.tv_sec &&
                after.st_ctim.tv_nsec == st.st_ctim.tv_nsec && after.st_size == st.st_size)
                applySeal(fd, seal, st.st_mtim.tv_sec);
        }
    }
    if (guard == nullptr) {
        ::munmap(base, length);
        return nullptr;
    }

    auto asset = std::make_shared<AudioAsset>();
    asset->mapGuard = std::shared_ptr<const void>(std::move(guard));
    asset->mapBase = base;
    asset->mapLength = length;
    asset->mappedFrames = frames;
    asset->sampleRate = rate;
    asset->mappedChannels.reserve(channels);
    for (std::uint32_t c = 0; c < channels; ++c)
        asset->mappedChannels.push_back(samples + static_cast<std::size_t>(c) * static_cast<std::size_t>(frames));

    ::madvise(base, length, MADV_SEQUENTIAL);
    ::madvise(base, length < kWillNeedBytes ? length : kWillNeedBytes, MADV_WILLNEED);
    return asset;
}

} // namespace

std::optional<AssetCacheFile::SourceRecord> AssetCacheFile::recordOf(const AudioAsset& mapped) {
    if (mapped.mapBase == nullptr)
        return std::nullopt;
    const std::int64_t samplesEnd = kHeaderBytes + static_cast<std::int64_t>(mapped.mappedChannels.size()) *
                                                       mapped.mappedFrames * static_cast<std::int64_t>(sizeof(float));
    if (static_cast<std::int64_t>(mapped.mapLength) != samplesEnd + kRecordBytes)
        return std::nullopt;
    return parseRecord(static_cast<const unsigned char*>(mapped.mapBase) + samplesEnd);
}

std::optional<AssetCacheFile::SourceRecord> AssetCacheFile::readRecord(int directoryFd, const std::string& name) {
    const int fd = ::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st{};
    unsigned char header[kHeaderBytes];
    unsigned char bytes[kRecordBytes];
    std::optional<SourceRecord> record;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kHeaderBytes + kRecordBytes &&
        ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
        readField<std::uint32_t>(header, 0) == kMagic && readField<std::uint32_t>(header, 4) == kVersion &&
        ::pread(fd, bytes, sizeof bytes, st.st_size - kRecordBytes) == static_cast<ssize_t>(sizeof bytes))
        record = parseRecord(bytes);
    ::close(fd);
    return record;
}

bool AssetCacheFile::rewriteRecord(int directoryFd, const std::string& name, const AudioAsset& mapped,
                                   const FileIdentity& mappedFile, const SourceRecord& checked,
                                   const SourceRecord& record) {
    const int fd = ::openat(directoryFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    // The descriptor stays on the file it opened: once it is the mapped file,
    // a rename to the name no longer changes where the record goes. The
    // mapping is shared, so it shows that file's record as it is now.
    const std::optional<SourceRecord> now = recordOf(mapped);
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && FileIdentity::of(st).sameFile(mappedFile) &&
              st.st_size == static_cast<off_t>(mapped.mapLength) && now && sameRecord(*now, checked);
    unsigned char bytes[kRecordBytes];
    makeRecord(bytes, record);
    const off_t at = static_cast<off_t>(mapped.mapLength) - kRecordBytes;
    ok = ok && ::pwrite(fd, bytes, sizeof bytes, at) == static_cast<ssize_t>(sizeof bytes);
    // The samples were not touched: the file keeps the seal it had.
    if (ok && st.st_mtim.tv_nsec % 2 == 1)
        ok = applySeal(fd, st.st_mtim.tv_nsec, st.st_mtim.tv_sec);
    ::close(fd);
    return ok;
}

std::string AssetCacheFile::directory(bool& isDefault) {
    if (const char* dir = std::getenv("QUENLAR_CACHE_DIR")) {
        isDefault = false;
        return dir;
    }
    isDefault = true;
    return juce::File::getSpecialLocation(juce::File::tempDirectory)
        .getChildFile("quenlar-asset-cache-" + juce::String(static_cast<juce::uint64>(::geteuid())))
        .getFullPathName()
        .toStdString();
}

std::int64_t AssetCacheFile::thresholdBytes() {
    const char* text = std::getenv("QUENLAR_STREAM_THRESHOLD_MB");
    if (text == nullptr)
        return kDefaultThresholdBytes;
    const long long mb = std::strtoll(text, nullptr, 10);
    if (mb < 0)
        return kDefaultThresholdBytes;
    constexpr long long kMiB = 1024 * 1024;
    return mb > LLONG_MAX / kMiB ? LLONG_MAX : mb * kMiB;
}

int AssetCacheFile::openDirectory(const std::string& directory, bool isDefault, bool create) {
    if (directory.empty())
        return -1;
    if (create) {
        if (!isDefault) {
            std::error_code ignored;
            std::filesystem::create_directories(std::filesystem::path(directory).parent_path(), ignored);
        }
        ::mkdir(directory.c_str(), 0700);
    }
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isDefault ? O_NOFOLLOW : 0));
    if (fd < 0)
        return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::shared_ptr<const AudioAsset> AssetCacheFile::map(int directoryFd, const std::string& name,
                                                      const Shape* expected, FileIdentity* mappedFile) {
    // O_NONBLOCK so that a FIFO planted under the name cannot stall the engine.
    const int fd = ::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto asset = mapDescriptor(fd, name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1),
                               expected);
    if (asset && mappedFile) {
        const std::optional<FileIdentity> file = FileIdentity::ofDescriptor(fd);
        if (!file)
            asset = nullptr;
        else
            *mappedFile = *file;
    }
    ::close(fd);
    return asset;
}

std::shared_ptr<const AudioAsset> AssetCacheFile::map(const std::string& path, const Shape* expected) {
    return map(AT_FDCWD, path, expected);
}

namespace {

void makeHeader(unsigned char (&header)[AssetCacheFile::kHeaderBytes], std::uint32_t channels, std::int64_t frames,
                double rate) {
    std::memset(header, 0, sizeof header);
    putField<std::uint32_t>(header, 0, AssetCacheFile::kMagic);
    putField<std::uint32_t>(header, 4, AssetCacheFile::kVersion);
    putField<std::uint32_t>(header, 8, channels);
    putField<std::uint32_t>(header, 12, 0);
    putField<std::int64_t>(header, 16, frames);
    putField<double>(header, 24, rate);
}

} // namespace

bool AssetCacheFile::writeHeader(int fd, std::uint32_t channels, std::int64_t frames, double sampleRate) {
    if (channels < 1 || channels > kMaxChannels || frames < 0)
        return false;
    unsigned char header[kHeaderBytes];
    makeHeader(header, channels, frames, sampleRate);
    ssize_t written = 0;
    do
        written = ::pwrite(fd, header, sizeof header, 0);
    while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(sizeof header);
}

bool AssetCacheFile::holds(int fd, const Shape& shape) {
    struct stat st{};
    unsigned char header[kHeaderBytes];
    if (shape.channels < 1 || shape.channels > kMaxChannels || shape.frames < 0 || shape.frames > INT_MAX ||
        ::fstat(fd, &st) != 0 || ::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return false;
    const std::int64_t needed = kHeaderBytes + static_cast<std::int64_t>(shape.channels) * shape.frames * 4;
    return readField<std::uint32_t>(header, 0) == kMagic && readField<std::uint32_t>(header, 4) == kVersion &&
           readField<std::uint32_t>(header, 8) == shape.channels && readField<std::int64_t>(header, 16) == shape.frames &&
           readField<double>(header, 24) == shape.sampleRate && std::isfinite(shape.sampleRate) &&
           shape.sampleRate > 0.0 && st.st_size >= needed;
}

bool AssetCacheFile::publish(FileReplacement& file, const std::string& name, const Shape& shape,
                             const SourceRecord& record) {
    if (file.fd() < 0)
        return false;
    const std::int64_t samplesEnd = kHeaderBytes + static_cast<std::int64_t>(shape.channels) * shape.frames * 4;
    const std::int64_t size = samplesEnd + kRecordBytes;
    unsigned char recordBytes[kRecordBytes];
    makeRecord(recordBytes, record);
    if (::ftruncate(file.fd(), static_cast<off_t>(samplesEnd)) != 0 ||
        ::pwrite(file.fd(), recordBytes, sizeof recordBytes, static_cast<off_t>(samplesEnd)) !=
            static_cast<ssize_t>(sizeof recordBytes)) {
        file.discard();
        return false;
    }
    applySeal(file.fd(), sealNanos(name, shape.channels, shape.frames, shape.sampleRate, size), std::time(nullptr));
    return file.commit() == FileReplacement::Status::ok;
}

bool AssetCacheFile::write(int directoryFd, const std::string& name, const AudioAsset& asset,
                           const SourceRecord& record) {
    const int channels = asset.numChannels();
    const std::int64_t frames = asset.numFrames();
    if (channels < 1 || static_cast<std::uint32_t>(channels) > kMaxChannels || frames < 0)
        return false;

    FileReplacement file;
    FileReplacement::Options options;
    options.createMode = 0600;
    if (file.openIn(directoryFd, name, options) != FileReplacement::Status::ok)
        return false;

    unsigned char header[kHeaderBytes];
    makeHeader(header, static_cast<std::uint32_t>(channels), frames, asset.sampleRate);

    bool ok = file.write(header, sizeof header);
    for (int c = 0; ok && c < channels; ++c)
        ok = file.write(asset.channel(c), static_cast<std::size_t>(frames) * sizeof(float));
    unsigned char recordBytes[kRecordBytes];
    if (ok) {
        makeRecord(recordBytes, record);
        ok = file.write(recordBytes, sizeof recordBytes);
    }
    // The samples are the decoder's own: the file is sealed as checked before it gets its name.
    if (ok) {
        const std::int64_t size = kHeaderBytes + static_cast<std::int64_t>(channels) * frames * 4 +
                                  kRecordBytes;
        applySeal(file.fd(), sealNanos(name, static_cast<std::uint32_t>(channels), frames, asset.sampleRate, size),
                  std::time(nullptr));
    }
    // The rename replaces the target atomically: readers see the old file or the new one, never neither.
    return ok && file.commit() == FileReplacement::Status::ok;
}

} // namespace quenlar::engine
