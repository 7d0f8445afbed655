// The one file writer and the bounded reader: which targets are replaced and
// which refused, what is left behind, stale temporary siblings, permissions.
#include "tests/unit/support/WholeFiles.h"
#include "engine/platform/BoundedFileRead.h"
#include "engine/platform/FileReplacement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

using namespace quenlar::engine;
using quenlar::test::readFile;
using quenlar::test::writeFile;
namespace fs = std::filesystem;
using Status = FileReplacement::Status;

namespace {

// Both the access and the modification time go back by `seconds` from now, so a planted sibling
// with 3600 looks an hour old; the stale-sibling tests use this to show that age alone decides
// nothing.
void age(const fs::path& path, int seconds) {
    const time_t then = ::time(nullptr) - seconds;
    const utimbuf times{then, then};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// The id of a process that has ended (and been reaped).
pid_t endedPid() {
    // The child exits at once and the parent reaps it with waitpid, so the returned id names a
    // process that has ended rather than one still running or left as a zombie.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Puts the process id in the high 32 bits and `low` in the low 32 and prints the result as a
// signed 64-bit decimal; pid 1234 with low 7 gives 1234 * 2^32 + 7 = 5299989643271. A small number
// such as 77 has 0 in the high bits, which the stale-sibling test treats as naming no process.
std::string siblingNumberFor(pid_t pid, std::uint32_t low) {
    return std::to_string(static_cast<std::int64_t>((static_cast<std::uint64_t>(pid) << 32) | low));
}

// Each test gets its own folder named by the process id and the test's name, so tests never see
// each other's files.
class FileReplacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("qnl-file-replacement-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears any leftover folder of the same name before creating it, so the later emptiness
        // and no-temporary checks start from nothing.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Scans every depth under dir, including folders made by a write such as new/deeper, and
    // collects any name holding ".tmp-"; the tests expect an empty list after each write to prove
    // no temporary sibling was left behind.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.path().filename().string().find(".tmp-") != std::string::npos)
                names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path dir;
};

} // namespace

TEST_F(FileReplacementTest, ReplacesOnlyRegularFilesAndLeavesEverythingElseAsItWas) {
    // Making a character device with mknod needs privilege, so the device case is added only when
    // running as root.
    const bool root = ::geteuid() == 0;
    writeFile(dir / "victim.txt", "victim");
    writeFile(dir / "real.txt", "old");
    fs::create_symlink("real.txt", dir / "link.txt");
    fs::create_symlink("later.txt", dir / "dangling.txt");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A link to the FIFO must be refused like the FIFO itself, so the check has to follow the link
    // to what it names.
    fs::create_symlink("fifo", dir / "fifo-link");
    fs::create_directories(dir / "folder");
    writeFile(dir / "plain", "a file, not a folder");
    if (root)
        ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);

    struct Case {
        // The twelve-byte constructor below keeps the NUL and the x; a C call would see only
        // "victim.txt", so the writer has to refuse the whole name instead of cutting it and
        // overwriting victim.txt.
        std::string path;  // relative to dir; may hold a NUL byte
        Status expected;
        // Empty for refused cases, which skips the read-back; for a followed link it is the link's
        // target, not the link.
        fs::path written;  // where "new" must be afterwards when accepted
    };
    const std::vector<Case> cases = {
        {"absent.txt", Status::ok, "absent.txt"},
        {"real.txt", Status::ok, "real.txt"},
        {"link.txt", Status::ok, "real.txt"},          // followed to its file; the link stays
        {"dangling.txt", Status::ok, "later.txt"},     // the file it names is made
        {"new/deeper/file.txt", Status::ok, "new/deeper/file.txt"},
        {"fifo", Status::refused, {}},
        {"fifo-link", Status::refused, {}},
        {"folder", Status::refused, {}},
        {std::string("victim.txt\0x", 12), Status::refused, {}},
        {"plain/inside.txt", Status::cannotCreate, {}},
    };
    // Copied so the root-only device case can be appended without changing the shared list.
    std::vector<Case> all = cases;
    if (root)
        all.push_back({"null", Status::refused, {}}); // a character device like /dev/null
    else
        GTEST_LOG_(INFO) << "not root: no character device can be made, that case is skipped";
    for (const Case& c : all) {
        SCOPED_TRACE(c.path);
        const std::string path = dir.string() + "/" + c.path;
        // Writes the three bytes "new" whole or not at all; "plain/inside.txt" fails with
        // cannotCreate because its parent is a regular file.
        const Status status = writeFileAtomically(path, "new", 3);
        EXPECT_EQ(status, c.expected);
        if (!c.written.empty())
            EXPECT_EQ(readFile(dir / c.written), "new");
        // Holds for every case, accepted or refused: neither path may leave a temporary sibling
        // behind.
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
    // What was refused is untouched.
    EXPECT_EQ(readFile(dir / "victim.txt"), "victim");
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_TRUE(fs::is_symlink(dir / "fifo-link"));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.txt"));
    if (root)
        EXPECT_TRUE(fs::is_character_file(dir / "null"));
}

// Shows that only commit puts the new bytes in place, while the destructor and discard both drop
// them.
TEST_F(FileReplacementTest, UncommittedWritesLeaveNothingAndKeepTheTarget) {
    writeFile(dir / "out.wav", "previous");
    {
        FileReplacement file;
        ASSERT_EQ(file.open((dir / "out.wav").string()), Status::ok);
        ASSERT_TRUE(file.write("partial", 7));
        // Unnamed while written where the file system allows it; named on request.
        const std::string temp = file.temporaryPath();
        ASSERT_FALSE(temp.empty());
        EXPECT_EQ(fs::path(temp).parent_path(), dir);
        EXPECT_EQ(fs::path(temp).filename().string().rfind("out.wav.tmp-", 0), 0u);
        EXPECT_EQ(readFile(temp), "partial");
        EXPECT_EQ(readFile(dir / "out.wav"), "previous");
    } // abandoned
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_EQ(readFile(dir / "out.wav"), "previous");

    FileReplacement file;
    ASSERT_EQ(file.open((dir / "out.wav").string()), Status::ok);
    ASSERT_TRUE(file.write("written", 7));
    file.discard();
    // After discard there is nothing to move into place, so commit reports writeFailed and the
    // target keeps its old bytes.
    EXPECT_EQ(file.commit(), Status::writeFailed); // nothing left to commit
    EXPECT_EQ(readFile(dir / "out.wav"), "previous");
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(FileReplacementTest, KeepsPermissionsAndRefusesReadOnlyTargetsWhenAsked) {
    writeFile(dir / "private.qnl", "old");
    fs::permissions(dir / "private.qnl", fs::perms::owner_read | fs::perms::owner_write);
    // The replacement keeps the target's owner read and write bits instead of taking the creation
    // default.
    ASSERT_EQ(writeFileAtomically((dir / "private.qnl").string(), "new", 3), Status::ok);
    EXPECT_EQ(fs::status(dir / "private.qnl").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    writeFile(dir / "locked.qnl", "old");
    fs::permissions(dir / "locked.qnl", fs::perms::owner_read);
    FileReplacement::Options options;
    // With refuseReadOnly set, a target that has only owner_read is refused and its bytes stay
    // "old".
    options.refuseReadOnly = true;
    EXPECT_EQ(writeFileAtomically((dir / "locked.qnl").string(), "new", 3, options), Status::refused);
    EXPECT_EQ(readFile(dir / "locked.qnl"), "old");
}

// A sibling is removed only when its number names a process that has ended; a live process, no
// process at all, a name that does not parse and another target's sibling all stay, whatever their
// age.
TEST_F(FileReplacementTest, StaleSiblingsOfKilledWritersGoLiveOnesStay) {
    const fs::path target = dir / "mix.wav";
    const std::string gone = siblingNumberFor(endedPid(), 7);
    const std::string alive = siblingNumberFor(::getpid(), 9);
    struct Planted {
        std::string name;
        int ageSeconds;
        bool removed;
    };
    const std::vector<Planted> planted = {
        {"mix.wav.tmp-" + gone, 0, true},                    // its process has ended
        {"mix.wav.tmp-" + gone + ".wav", 0, true},           // an encoder's input
        {"mix.wav.tmp-" + gone + ".wav.mp3", 0, true},       // an encoder's output
        {"mix.wav.tmp-" + gone + ".wav.tmp-" + gone, 0, true}, // the input's own temporary file
        {"mix.wav.tmp-" + alive, 0, false},                  // a live process may still write it
        {"mix.wav.tmp-" + siblingNumberFor(::getpid(), 10), 3600, false}, // ... however old
        {"mix.wav.tmp-77", 3600, false},                     // no process in it: a user's own, however old
        {"mix.wav.tmp--9", 3600, false},
        {"mix.wav.tmp-7.wav.mp3", 3600, false},
        {"mix.wav.tmp-x1", 3600, false},                     // not a temporary sibling's name
        {"other.wav.tmp-" + gone, 3600, false},              // another target's
    };
    for (const Planted& p : planted) {
        writeFile(dir / p.name, "partial");
        if (p.ageSeconds > 0)
            age(dir / p.name, p.ageSeconds);
    }
    // A live writer's sibling is kept while its lock is held, however old;
    // so is a FIFO with a sibling's name.
    FileReplacement live;
    ASSERT_EQ(live.open(target.string()), Status::ok);
    const std::string liveTemp = live.temporaryPath();
    ASSERT_FALSE(liveTemp.empty());
    age(liveTemp, 3600);
    // The FIFO carries a dead process's number yet must stay, so the cleanup removes only regular
    // files.
    ASSERT_EQ(::mkfifo((dir / ("mix.wav.tmp-" + gone + ".fifo")).c_str(), 0600), 0);

    // The cleanup runs as part of this write to the same target, and the write itself still
    // succeeds.
    ASSERT_EQ(writeFileAtomically(target.string(), "new", 3), Status::ok);
    for (const Planted& p : planted)
        EXPECT_EQ(fs::exists(dir / p.name), !p.removed) << p.name;
    EXPECT_TRUE(fs::exists(liveTemp));
    EXPECT_TRUE(fs::is_fifo(dir / ("mix.wav.tmp-" + gone + ".fifo")));
    EXPECT_EQ(readFile(target), "new");
    live.discard();
    // Discarding the live writer is what finally removes its temporary file.
    EXPECT_FALSE(fs::exists(liveTemp));
}

TEST_F(FileReplacementTest, NamesInAnOpenFolderRefuseLinksAndKeepTheirMode) {
    // openIn works relative to this open folder, so each name must be one plain entry in it.
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    writeFile(dir / "elsewhere", "keep");
    fs::create_symlink("elsewhere", dir / "linked");
    FileReplacement::Options options;
    options.createMode = 0600;
    struct Case {
        std::string name;
        Status expected;
    } cases[] = {{"cache-1", Status::ok}, {"linked", Status::refused}, {"a/b", Status::refused}, {"..", Status::refused}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileReplacement file;
        const Status opened = file.openIn(folder, c.name, options);
        EXPECT_EQ(opened, c.expected);
        if (opened == Status::ok) {
            ASSERT_TRUE(file.write("data", 4));
            EXPECT_EQ(file.commit(), Status::ok);
            EXPECT_EQ(readFile(dir / c.name), "data");
            EXPECT_EQ(fs::status(dir / c.name).permissions() & (fs::perms::group_all | fs::perms::others_all),
                      fs::perms::none);
        }
    }
    ::close(folder);
    EXPECT_EQ(readFile(dir / "elsewhere"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir / "linked"));
}

// checkWriteTarget and checkOutputFolder judge a path without creating it: a dangling link is a
// fine target but not a folder, and a link to a folder is a fine folder but not a target.
TEST_F(FileReplacementTest, TargetAndFolderChecksCreateNothing) {
    writeFile(dir / "file", "x");
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("folder", dir / "folder-link");
    fs::create_symlink("missing", dir / "dangling");
    const std::string nul = dir.string() + std::string("/file\0x", 7);
    struct Case {
        std::string path;
        Status target;
        Status folder;
    } cases[] = {
        {(dir / "file").string(), Status::ok, Status::refused},
        {(dir / "folder").string(), Status::refused, Status::ok},
        {(dir / "folder-link").string(), Status::refused, Status::ok},
        {(dir / "fifo").string(), Status::refused, Status::refused},
        {(dir / "dangling").string(), Status::ok, Status::refused},
        {(dir / "absent").string(), Status::ok, Status::ok},
        {nul, Status::refused, Status::refused},
        {"", Status::refused, Status::refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(checkWriteTarget(c.path), c.target);
        EXPECT_EQ(checkOutputFolder(c.path), c.folder);
    }
    // Neither the absent path nor the dangling link's target exists afterwards, which shows the
    // checks made nothing.
    EXPECT_FALSE(fs::exists(dir / "absent"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(FileReplacementTest, BoundedReadsRefuseWhatIsNotARegularFileAtOnce) {
    writeFile(dir / "small", "0123456789");
    // The FIFO must be refused at once as unreadable; opening it to block until a writer appears
    // would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0); // nobody writes it: a blocking open would hang
    fs::create_symlink("small", dir / "link");
    struct Case {
        std::string path;
        std::int64_t limit;
        BoundedReadStatus expected;
        std::string bytes;
    } cases[] = {
        {(dir / "small").string(), 10, BoundedReadStatus::read, "0123456789"},
        {(dir / "link").string(), 10, BoundedReadStatus::read, "0123456789"},
        {(dir / "small").string(), 9, BoundedReadStatus::tooLarge, ""},
        // There, but no file to read: refused as unreadable, as an audio file is.
        {(dir / "fifo").string(), 10, BoundedReadStatus::unreadable, ""},
        {"/dev/null", 10, BoundedReadStatus::unreadable, ""},
        {dir.string(), 10, BoundedReadStatus::notAFile, ""},
        {(dir / "absent").string(), 10, BoundedReadStatus::notAFile, ""},
        {(dir / "small").string() + std::string("\0x", 2), 10, BoundedReadStatus::notAFile, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Starts as "stale" so the expected "" shows every refusal empties the output instead of
        // leaving old bytes in it.
        std::string bytes = "stale";
        EXPECT_EQ(readBoundedFile(c.path, c.limit, bytes), c.expected);
        EXPECT_EQ(bytes, c.bytes);
    }
}

TEST_F(FileReplacementTest, NamesUpToTheLimitAreWrittenAndTheirStaleSiblingsGo) {
    // Any name the folder takes: its temporary siblings fit the 255-byte
    // limit, with or without a suffix (an encoder's input and output), and a
    // killed writer's siblings of a long name are found by the next write.
    const std::string gone = siblingNumberFor(endedPid(), 5);
    // The name is length - 4 x's plus ".wav", so its total length equals `length`, up to the
    // 255-byte limit on a name.
    for (const std::size_t length : {200u, 230u, 237u, 250u, 255u}) {
        for (const std::string suffix : {"", ".wav.mp3"}) {
            SCOPED_TRACE(::testing::Message() << "length " << length << ", suffix '" << suffix << "'");
            const std::string name = std::string(length - 4, 'x') + ".wav";
            const fs::path target = dir / name;
            FileReplacement file;
            FileReplacement::Options options;
            options.suffix = suffix;
            ASSERT_EQ(file.open(target.string(), options), Status::ok);
            ASSERT_TRUE(file.write("long", 4));
            const std::string temp = file.temporaryPath();
            ASSERT_FALSE(temp.empty());
            // Even for a 255-byte target name the temporary name fits in 255 bytes, so the writer
            // must shorten its part of the name.
            EXPECT_LE(fs::path(temp).filename().string().size(), 255u);
            // With an empty suffix the check is always met; otherwise the temporary name has to
            // end with the suffix, such as ".wav.mp3".
            EXPECT_TRUE(fs::path(temp).filename().string().size() < suffix.size() ||
                        fs::path(temp).filename().string().compare(
                            fs::path(temp).filename().string().size() - suffix.size(), suffix.size(), suffix) == 0);
            // The temporary file left as a killed writer leaves it: renamed to a gone process's number.
            const std::string stem = fs::path(temp).filename().string().substr(
                0, fs::path(temp).filename().string().find(".tmp-"));
            // Renaming the temporary file to carry an ended process's number leaves it as a killed
            // writer would, so the next write should find and remove it.
            const fs::path stale = dir / (stem + ".tmp-" + gone + suffix);
            ASSERT_EQ(::rename(temp.c_str(), stale.c_str()), 0);
            file.discard();
            // An earlier file's kept name is never taken for a stale sibling.
            const fs::path kept = dir / keptSiblingName(name);
            EXPECT_LE(kept.filename().string().size(), 255u);
            writeFile(kept, "old");
            ASSERT_EQ(writeFileAtomically(target.string(), "new", 3), Status::ok);
            EXPECT_EQ(readFile(target), "new");
            EXPECT_FALSE(fs::exists(stale));
            EXPECT_EQ(readFile(kept), "old");
            fs::remove(kept);
            fs::remove(target);
            // After the kept file and target are removed the folder must be empty, so the stale
            // sibling went and nothing else was left behind.
            EXPECT_TRUE(fs::is_empty(dir));
        }
    }
}
