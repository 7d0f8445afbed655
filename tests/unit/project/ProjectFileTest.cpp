// The file form of project documents and their atomic replacement.

#include "engine/operations/ProjectFile.h"

#include "tests/unit/assets/AssetFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace quenlar::engine {
namespace {

using namespace quenlar::engine::testing;
using nlohmann::json;

// Reads back through ProjectFile::read rather than a stream; a status other than Read fails the
// test without stopping it, and whatever read left in text (empty when nothing was read) is
// returned.
std::string readText(const std::string& path) {
    std::string text;
    EXPECT_EQ(ProjectFile::read(path, text), ProjectFile::ReadStatus::Read);
    return text;
}

// The keys were inserted zeta first yet come out sorted; indentation is two spaces, every break is
// CRLF, non-ASCII bytes pass through unescaped, an empty object prints as {}, and the text ends
// with exactly one CRLF.
TEST(ProjectFileText, SortedTwoSpaceCrLfWithRawNonAsciiAndOneTrailingBreak) {
    json doc = json::object();
    doc["zeta"] = json::array({1, json::object()});
    doc["alpha"] = "Grüße \xe2\x99\xaa";
    // The float 0.8f widened to double is not 0.8, and the writer prints enough digits to keep
    // that difference: 0.800000011920929.
    doc["gain"] = static_cast<double>(0.8f);
    const std::string expected = "{\r\n"
                                 "  \"alpha\": \"Grüße \xe2\x99\xaa\",\r\n"
                                 "  \"gain\": 0.800000011920929,\r\n"
                                 "  \"zeta\": [\r\n"
                                 "    1,\r\n"
                                 "    {}\r\n"
                                 "  ]\r\n"
                                 "}\r\n";
    EXPECT_EQ(ProjectFile::toText(doc), expected);
    // Invalid UTF-8 in a string is replaced rather than thrown on.
    EXPECT_EQ(ProjectFile::toText(json("a\xff")), "\"a\xef\xbf\xbd\"\r\n");
}

// Neither nested directory exists, so the first write must create both; the second write must then
// replace the first one's content.
TEST(ProjectFileWrite, ReplacesTheTargetAndLeavesNoTemporarySibling) {
    TempDir dir;
    const std::string target = dir.file("nested/deeper/song.qnl");
    std::string code, message;
    ASSERT_TRUE(ProjectFile::writeAtomically(target, "first\r\n", code, message)) << message;
    ASSERT_TRUE(ProjectFile::writeAtomically(target, "second\r\n", code, message)) << message;
    EXPECT_EQ(readText(target), "second\r\n");
    std::vector<std::string> names;
    // Only one entry is expected, so the iterator's unspecified order does not matter; any
    // temporary file left beside the target would show up here.
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("nested/deeper")))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"song.qnl"});
}

// Each refusal must report QNL-FILE-0003 with the target path in the message and leave existing
// files as they were.
TEST(ProjectFileWrite, FailuresKeepTheOldFileAndLeaveNothingBehind) {
    TempDir dir;
    // A target that is a directory is refused before anything is written.
    std::filesystem::create_directory(dir.file("isdir"));
    std::ofstream(dir.file("isdir/keep")) << "kept";
    std::string code, message;
    EXPECT_FALSE(ProjectFile::writeAtomically(dir.file("isdir"), "x", code, message));
    EXPECT_EQ(code, "QNL-FILE-0003");
    EXPECT_EQ(message, "Cannot write project file: " + dir.file("isdir"));
    // The listing holds only the directory, so no temporary file was left beside it.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"isdir"});

    // A parent that is a regular file: nothing can be created.
    std::ofstream(dir.file("plain")) << "old";
    // Cleared so the code from the previous case cannot satisfy this case's expectation by itself.
    code.clear();
    EXPECT_FALSE(ProjectFile::writeAtomically(dir.file("plain/song.qnl"), "x", code, message));
    EXPECT_EQ(code, "QNL-FILE-0003");
    EXPECT_EQ(message, "Cannot write project file: " + dir.file("plain/song.qnl"));
    // The regular file that stood where a directory was needed keeps its content.
    EXPECT_EQ(readText(dir.file("plain")), "old");

    // A read-only directory refuses the temporary file; the old project stays.
    if (::geteuid() != 0) {
        std::filesystem::create_directory(dir.file("ro"));
        std::ofstream(dir.file("ro/song.qnl")) << "old project";
        ::chmod(dir.file("ro").c_str(), 0555);
        code.clear();
        EXPECT_FALSE(ProjectFile::writeAtomically(dir.file("ro/song.qnl"), "new", code, message));
        EXPECT_EQ(message, "Cannot write project file: " + dir.file("ro/song.qnl"));
        EXPECT_EQ(readText(dir.file("ro/song.qnl")), "old project");
        ::chmod(dir.file("ro").c_str(), 0755);
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("ro")))
            names.push_back(entry.path().filename().string());
        // Nothing but the untouched project file remains in the directory.
        EXPECT_EQ(names, std::vector<std::string>{"song.qnl"});
    }
}

} // namespace
} // namespace quenlar::engine
