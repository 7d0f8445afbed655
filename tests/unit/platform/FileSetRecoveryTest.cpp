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
        // b.wav is not the file the writer left: the set is undone as far as
        // it is proven (a gets its earlier file back), b and its kept earlier
        // file are left as they are.
        {true, {{"a.wav", "the old a"}, {"b.wav", "the user's b"}, {"b.wav.old-2", "the old b"}}, 0, 1},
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

// A set killed before its renames left temporaries beside its targets. When a
// target's folder is not there at the next start (a drive not mounted yet),
// the journal waits for a start that finds it, and that start removes them.
TEST_F(FileSetRecoveryTest, TheTemporariesOfAnUnwrittenSetInAFolderAwayAtAStartGoAtTheStartThatFindsIt) {
    const fs::path folder = out / "stems", away = out / "stems-away";
    fs::create_directories(folder);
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

    fs::rename(folder, away);
    EXPECT_EQ(recoverFileSets(journals.string()).unwritten, 0);
    EXPECT_EQ(names(journals).size(), 1u) << "the journal waits for the folder";
    fs::rename(away, folder);
    EXPECT_EQ(recoverFileSets(journals.string()).unwritten, 1);
    EXPECT_TRUE(names(folder).empty()) << "the temporary goes";
    EXPECT_TRUE(names(journals).empty());
}

} // namespace
