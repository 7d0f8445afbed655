// Guarded file mappings: a mapping whose file is cut short reads as zeros
// where it would have raised SIGBUS, and says so; a released guard leaves the
// range alone; guards are given back for reuse.

#include "engine/platform/MappedFileGuard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

// A temporary file of `pages` pages, every byte 0x5A, mapped read-only.
struct MappedFile {
    explicit MappedFile(std::size_t pages) : length(pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        char name[] = "/tmp/qnl-guard-XXXXXX";
        fd = ::mkstemp(name);
        path = name;
        const std::vector<unsigned char> bytes(length, 0x5A);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        base = static_cast<const unsigned char*>(::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0));
    }
    ~MappedFile() {
        ::munmap(const_cast<unsigned char*>(base), length);
        ::close(fd);
        ::unlink(path.c_str());
    }
    // Reads every byte through a volatile pointer, so each page is touched.
    unsigned sum() const {
        unsigned total = 0;
        const volatile unsigned char* p = base;
        for (std::size_t i = 0; i < length; ++i)
            total += p[i];
        return total;
    }

    std::size_t length;
    int fd = -1;
    std::string path;
    const unsigned char* base = nullptr;
};

TEST(MappedFileGuard, AFileCutShortReadsAsZerosAndIsMarkedDamaged) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t keptPages : {0u, 1u, 3u}) {
        SCOPED_TRACE(keptPages);
        MappedFile file(4);
        auto guard = MappedFileGuard::guard(file.base, file.length);
        ASSERT_NE(guard, nullptr);
        EXPECT_EQ(file.sum(), 0x5Au * file.length);
        EXPECT_FALSE(guard->damaged());
        ASSERT_EQ(::ftruncate(file.fd, static_cast<off_t>(keptPages * page)), 0);
        // The last page is past the new end whatever was kept: reading it faults,
        // and from then on the whole range is zeros.
        const volatile unsigned char* last = file.base + file.length - 1;
        EXPECT_EQ(*last, 0u);
        EXPECT_TRUE(guard->damaged());
        EXPECT_EQ(file.sum(), 0u);
    }
}

TEST(MappedFileGuard, AnIntactFileIsUntouchedAndSlotsAreGivenBack) {
    MappedFile file(2);
    // Far more guards than there are slots, one after the other: each is given back.
    for (int i = 0; i < 3 * MappedFileGuard::kMaxGuarded; ++i) {
        auto guard = MappedFileGuard::guard(file.base, file.length);
        ASSERT_NE(guard, nullptr) << i;
        EXPECT_FALSE(guard->damaged());
    }
    EXPECT_EQ(file.sum(), 0x5Au * file.length);
    EXPECT_EQ(MappedFileGuard::guard(nullptr, file.length), nullptr);
    EXPECT_EQ(MappedFileGuard::guard(file.base, 0), nullptr);
}

TEST(MappedFileGuard, AtMostTheSlotsAreHeldAtOnce) {
    MappedFile file(1);
    std::vector<std::unique_ptr<MappedFileGuard::Token>> held;
    for (int i = 0; i < MappedFileGuard::kMaxGuarded; ++i) {
        held.push_back(MappedFileGuard::guard(file.base, file.length));
        ASSERT_NE(held.back(), nullptr) << i;
    }
    EXPECT_EQ(MappedFileGuard::guard(file.base, file.length), nullptr);
    held.pop_back();
    EXPECT_NE(MappedFileGuard::guard(file.base, file.length), nullptr);
}

} // namespace
} // namespace quenlar::engine
