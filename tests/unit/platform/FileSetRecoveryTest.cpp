// A start's recovery of a set of files whose writer was killed between a
// rename and the journal's record of it: the renamed file is known by its
// identity as recorded before the rename (its status change time moved on),
// and a file written anew under its name since is not taken for it.
#include "tests/unit/support/WholeFiles.h"
#include "engine/platform/FileIdentity.h"
#include "engine/platform/FileSetCommit.h"
#include "engine/platform/FileSetJournal.h"
#include "engine/platform/FileSetRecovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <algorithm>
#include <sys/wait.h>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quenlar::engine;
using quenlar::test::readFile;
using quenlar::test::writeFile;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class FileSetRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("qnl-file-set-recovery-" + std::to_string(::getpid()));
        fs::remove_all(root);
        out = root / "out";
        journals = root / "journals";
        fs::create_directories(out);
    }
    void TearDown() override { fs::remove_all(root); }

    // The journal line of one target, as a writer records it before its renames.
    std::string entry(const std::string& name, const std::string& temporary, const std::string& kept) const {
        return "entry " + FileSetJournal::bytesField(name) + ' ' + FileSetJournal::bytesField(temporary) + ' ' +
               FileSetJournal::identityField(FileIdentity::ofPath((out / temporary).string())) + ' ' +
               FileSetJournal::bytesField(kept) + ' ' +
               FileSetJournal::identityField(FileIdentity::ofPath((out / name).string())) + "\n";
    }

    // In a child that ends without cleaning up, as a killed writer: a set of
    // a.wav and b.wav (both with earlier files) journaled, their earlier
    // files kept under second names, a renamed and recorded, then b renamed
    // a moment later with no record.
    void killedAfterUnrecordedRename() {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const std::string number = std::to_string((static_cast<long long>(::getpid()) << 32) | 7);
            const std::string tmpA = "a.wav.tmp-" + number, tmpB = "b.wav.tmp-" + number;
            writeFile(out / tmpA, "the new a");
            writeFile(out / tmpB, "the new b");
            FileSetJournal journal;
            bool ok = journal.open(journals.string(), out.string(), {"a.wav", "b.wav"});
            ok = ok && journal.append(entry("a.wav", tmpA, "a.wav.old-1") + entry("b.wav", tmpB, "b.wav.old-2") +
                                          "commit\n",
                                      true);
            ok = ok && ::link((out / "a.wav").c_str(), (out / "a.wav.old-1").c_str()) == 0 &&
                 ::link((out / "b.wav").c_str(), (out / "b.wav.old-2").c_str()) == 0;
            const auto kept = [&](int i, const char* name) {
                return "kept " + std::to_string(i) + ' ' +
                       FileSetJournal::identityField(FileIdentity::ofPath((out / name).string())) + "\n";
            };
            ok = ok && journal.append(kept(0, "a.wav.old-1") + kept(1, "b.wav.old-2") + "linked\n", true);
            ok = ok && ::rename((out / tmpA).c_str(), (out / "a.wav").c_str()) == 0;
            ok = ok && journal.append("renamed 0 " +
                                          FileSetJournal::identityField(FileIdentity::ofPath((out / "a.wav").string())) +
                                          ' ' +
                                          FileSetJournal::identityField(
                                              FileIdentity::ofPath((out / "a.wav.old-1").string())) +
                                          "\n",
                                      true);
            // Later than the recorded status change times by more than their granularity.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ok = ok && ::rename((out / tmpB).c_str(), (out / "b.wav").c_str()) == 0;
            std::fflush(nullptr);
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    fs::path root, out, journals;
};

TEST_F(FileSetRecoveryTest, ARenameCutBeforeItsRecordIsKnownButAFileWrittenAnewIsNot) {
    // (b.wav written anew after the kill; what the start leaves)
    struct Case {
        bool rewritten;
        std::map<std::string, std::string> expected;
        int finished, undone;
    } cases[] = {
        // Every new file is in place: the set is finished, the earlier files go.
        {false, {{"a.wav", "the new a"}, {"b.wav", "the new b"}}, 1, 0},
        // b.wav is another file than both the writer's: b cannot be put
        // back, so the set is finished around it (a keeps its new file), b
        // is left as it is, and nothing of the writer's stays beside it.
        {true, {{"a.wav", "the new a"}, {"b.wav", "the user's b"}}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rewritten " << c.rewritten);
        fs::remove_all(out);
        fs::remove_all(journals);
        fs::create_directories(out);
        writeFile(out / "a.wav", "the old a");
        writeFile(out / "b.wav", "the old b");
        killedAfterUnrecordedRename();
        if (c.rewritten) {
            fs::remove(out / "b.wav");
            writeFile(out / "b.wav", "the user's b");
        }
        const FileSetRecovery recovery = recoverFileSets(journals.string());
        EXPECT_EQ(recovery.finished, c.finished);
        EXPECT_EQ(recovery.undone, c.undone);
        EXPECT_EQ(recovery.problems.empty(), !c.rewritten);
        std::vector<std::string> expectedNames;
        for (const auto& [name, bytes] : c.expected) {
            expectedNames.push_back(name);
            EXPECT_EQ(readFile(out / name), bytes) << name;
        }
        EXPECT_EQ(names(out), expectedNames); // no temporary, no other kept file
        EXPECT_TRUE(names(journals).empty());
    }
}

// A start killed while it undid a set had put an earlier file back under its
// name (a renamed and recorded): that entry is undone, not changed since, so
// the next start undoes the rest rather than finishing around it.
TEST_F(FileSetRecoveryTest, AnEarlierFileAKilledStartPutBackCountsAsUndone) {
    writeFile(out / "a.wav", "the old a");
    writeFile(out / "b.wav", "the old b");
    killedAfterUnrecordedRename();
    ASSERT_EQ(::rename((out / "a.wav.old-1").c_str(), (out / "a.wav").c_str()), 0); // the killed start's one step
    const FileSetRecovery recovery = recoverFileSets(journals.string());
    EXPECT_EQ(recovery.undone, 1);
    EXPECT_EQ(recovery.finished, 0);
    EXPECT_TRUE(recovery.problems.empty()) << recovery.problems.at(0);
    EXPECT_EQ(readFile(out / "a.wav"), "the old a");
    EXPECT_EQ(readFile(out / "b.wav"), "the old b");
    EXPECT_EQ(names(out), (std::vector<std::string>{"a.wav", "b.wav"}));
    EXPECT_TRUE(names(journals).empty());
}

// The journal of a writer killed before its renames, which left a temporary
// beside its target in `folder`.
void killedBeforeRenames(const fs::path& journals, const fs::path& folder) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileSetJournal journal;
        bool ok = journal.open(journals.string(), folder.string(), {"a.wav"});
        const std::string number = std::to_string((static_cast<long long>(::getpid()) << 32) | 7);
        const std::string temporary = "a.wav.tmp-" + number;
        writeFile(folder / temporary, "half a stem");
        const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        ok = ok && journal.recordTemporary(folderFd, "a.wav", temporary, *FileIdentity::ofPath((folder / temporary).string()));
        std::fflush(nullptr);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Replaces the device number of the folder line of the one journal there.
void setJournalFolderDevice(const fs::path& journals, std::uint64_t from, std::uint64_t to) {
    const fs::path journal = journals / names(journals).at(0);
    std::string text = readFile(journal);
    const std::string old = " " + std::to_string(from) + " ", now = " " + std::to_string(to) + " ";
    const std::size_t at = text.find(old, text.find("\nfolder "));
    ASSERT_NE(at, std::string::npos);
    text.replace(at, old.size(), now);
    writeFile(journal, text);
}

// When a target's folder is on a file system that is not there at the next
// start (a drive not mounted yet: only its empty mount point, on another
// device, is under the path), the journal waits for a start that finds it,
// and that start removes the temporaries.
TEST_F(FileSetRecoveryTest, TheTemporariesOfAnUnwrittenSetOnADriveAwayAtAStartGoAtTheStartThatFindsIt) {
    const fs::path folder = out / "stems";
    fs::create_directories(folder);
    killedBeforeRenames(journals, folder);
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    const std::uint64_t device = st.st_dev, elsewhere = st.st_dev + 1;
    setJournalFolderDevice(journals, device, elsewhere);
    EXPECT_EQ(recoverFileSets(journals.string()).unwritten, 0);
    EXPECT_EQ(names(journals).size(), 1u) << "the journal waits for the drive";
    EXPECT_EQ(names(folder).size(), 1u);
    setJournalFolderDevice(journals, elsewhere, device);
    EXPECT_EQ(recoverFileSets(journals.string()).unwritten, 1);
    EXPECT_TRUE(names(folder).empty()) << "the temporary goes";
    EXPECT_TRUE(names(journals).empty());
}

// A folder moved or deleted from the very parent folder that held it is not
// followed: the journal is dropped with a line that says so, and nothing where
// the folder went is touched. Anything else under the folder's path may be a
// mount away (an empty mount point in its place, or in its parent's: a bind
// mount of the same disk away at a start): the journal stays, touches nothing
// meanwhile, and repairs once the folder is back.
TEST_F(FileSetRecoveryTest, OnlyAFolderGoneFromItsOwnParentDropsItsJournal) {
    struct Case {
        std::string how;
        bool dropped;
    };
    for (const Case& c : {Case{"moved", true}, Case{"deleted", true}, Case{"another folder", false},
                          Case{"a link", false}, Case{"its parent an empty mount point", false},
                          Case{"an empty mount point", false}}) {
        SCOPED_TRACE(c.how);
        const fs::path parent = out / "parent", folder = parent / "stems", moved = out / "moved",
                       away = out / "away";
        fs::remove_all(parent);
        fs::remove_all(moved);
        fs::remove_all(away);
        fs::remove_all(journals);
        fs::create_directories(folder);
        killedBeforeRenames(journals, folder);
        if (c.how == "its parent an empty mount point") {
            fs::rename(parent, away); // the parent's mount away, its empty mount point in its place
            fs::create_directories(parent);
        } else {
            fs::rename(folder, moved);
        }
        if (c.how == "deleted")
            fs::remove_all(moved);
        if (c.how == "another folder" || c.how == "an empty mount point")
            fs::create_directories(folder);
        if (c.how == "a link")
            fs::create_directory_symlink(moved, folder);
        const FileSetRecovery recovery = recoverFileSets(journals.string());
        EXPECT_EQ(recovery.unwritten, 0);
        EXPECT_EQ(recovery.temporariesRemoved, 0);
        EXPECT_EQ(recovery.waiting, c.dropped ? 0 : 1);
        ASSERT_EQ(recovery.problems.size(), 1u);
        EXPECT_EQ(recovery.problems[0].find("is dropped") != std::string::npos, c.dropped) << recovery.problems[0];
        EXPECT_EQ(names(journals).size(), c.dropped ? 0u : 1u);
        if (fs::exists(moved))
            EXPECT_EQ(names(moved).size(), 1u) << "nothing is followed to where the folder went";
        if (c.dropped)
            continue;
        // The folder back where it was: the waiting journal puts it right.
        if (c.how == "its parent an empty mount point") {
            fs::remove(parent);
            fs::rename(away, parent);
        } else {
            fs::remove(folder);
            fs::rename(moved, folder);
        }
        EXPECT_EQ(recoverFileSets(journals.string()).unwritten, 1);
        EXPECT_TRUE(names(folder).empty()) << "the temporary goes";
        EXPECT_TRUE(names(journals).empty());
    }
}

// Names in the journal folder that stay there start after start (links,
// pipes, files that are no journals whose ".rejected" name is taken, and
// journals of a later engine's format, named as a writer names its journal)
// outnumber what one start looks at: a real journal among them is still put
// right within a few starts, and a later engine's journal stays under its
// name with its bytes for that engine.
TEST_F(FileSetRecoveryTest, NamesThatStayNeverKeepARealJournalFromBeingRepaired) {
    constexpr int kNames = 15'000, kStarts = 3;
    const std::string later = "quenlar-file-set 4\nwhatever a later engine writes\n";
    // Many names: in memory when there is room there, as they cost little to make.
    const fs::path memory = "/dev/shm";
    const fs::path journals = (fs::is_directory(memory) ? memory : root) /
                              ("qnl-journal-names-" + std::to_string(::getpid()));
    for (const std::string kind : {"link", "fifo", "taken", "later format"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(root);
        fs::remove_all(journals);
        fs::create_directories(out);
        const fs::path folder = out / "stems";
        fs::create_directories(folder);
        killedBeforeRenames(journals, folder);
        for (int i = 0; i < kNames; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, kind == "later format" ? "%d-%016x.journal" : "h%06d.journal", 1000 + i, i);
            const fs::path path = journals / name;
            if (kind == "link")
                fs::create_symlink("/nonexistent", path);
            else if (kind == "fifo")
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            else if (kind == "taken") {
                writeFile(path, "junk\n");
                fs::create_directory(path.string() + ".rejected");
            } else
                writeFile(path, later);
        }
        int repaired = 0;
        for (int start = 0; start < kStarts && repaired == 0; ++start) {
            const FileSetRecovery recovery = recoverFileSets(journals.string());
            repaired += recovery.unwritten;
            EXPECT_LE(recovery.problems.size(), 25u) << "the log of one start stays short";
        }
        EXPECT_EQ(repaired, 1) << "the real journal is put right within " << kStarts << " starts";
        EXPECT_TRUE(names(folder).empty()) << "its temporary goes";
        if (kind == "later format") {
            const fs::path first = journals / "1000-0000000000000000.journal";
            ASSERT_TRUE(fs::exists(first)) << "a later engine's journal stays under its name";
            EXPECT_EQ(readFile(first), later);
        }
    }
    fs::remove_all(journals);
}

} // namespace
