// Identifiers: "prefix-<12 hex>-<serial>", the project id first, serials in
// creation order and never reused within a core.

#include "tests/support/EngineCoreTestAccess.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quenlar::engine {
namespace {

struct ParsedId {
    std::string prefix;
    std::string hex;
    long long serial = -1;
};

ParsedId parseId(const std::string& id) {
    static const std::regex form("^([a-z]+)-([0-9a-f]{12})-([1-9][0-9]*)$");
    std::smatch m;
    if (!std::regex_match(id, m, form))
        return {};
    return {m[1], m[2], std::stoll(m[3])};
}

TEST(Identifiers, ProjectIdIsTheFirstIdAndSerialsFollowCreationOrder) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);

    const ParsedId project = parseId(access.projectId());
    EXPECT_EQ(project.prefix, "proj") << access.projectId();
    EXPECT_EQ(project.serial, 1);

    const char* prefixes[] = {"track", "clip", "bus", "insert", "lane", "marker", "note", "cc", "take"};
    long long expectedSerial = 2;
    for (const char* prefix : prefixes) {
        const std::string id = access.newId(prefix);
        const ParsedId parsed = parseId(id);
        EXPECT_EQ(parsed.prefix, prefix) << id;
        EXPECT_EQ(parsed.serial, expectedSerial) << id;
        ++expectedSerial;
    }
}

TEST(Identifiers, HexPartIsAlwaysTwelveDigitsWithLeadingZeros) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    // One in sixteen draws has a zero top digit; among 400 draws some must show
    // it (the chance that none does is below 1e-11), and every one is padded.
    std::set<std::string> hexParts;
    int leadingZero = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string id = access.newId("clip");
        const ParsedId parsed = parseId(id);
        ASSERT_EQ(parsed.hex.size(), 12u) << id;
        if (parsed.hex[0] == '0')
            ++leadingZero;
        hexParts.insert(parsed.hex);
    }
    EXPECT_GT(leadingZero, 0);
    EXPECT_EQ(hexParts.size(), 400u) << "random parts repeat";
}

TEST(Identifiers, EachCoreCountsItsOwnSerialsFromOne) {
    EngineCore first(nullptr);
    EngineCoreTestAccess a(first);
    a.newId("track");
    a.newId("track");
    EngineCore second(nullptr);
    EngineCoreTestAccess b(second);
    EXPECT_EQ(parseId(b.projectId()).serial, 1);
    EXPECT_EQ(parseId(b.newId("track")).serial, 2);
    EXPECT_EQ(parseId(a.newId("track")).serial, 4);
    // The generator is shared by the process, so the two project ids differ.
    EXPECT_NE(parseId(a.projectId()).hex, parseId(b.projectId()).hex);
}

TEST(Revision, StartsInRangeAndEachCommittedChangeAddsOne) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    const std::uint64_t start = access.revision();
    EXPECT_GE(start, 1u);
    EXPECT_LE(start, 1073741824u);
    EXPECT_FALSE(access.dirty());
    EXPECT_FALSE(access.autosaveDirty());

    access.markDirty();
    EXPECT_EQ(access.revision(), start + 1);
    EXPECT_TRUE(access.dirty());
    EXPECT_TRUE(access.autosaveDirty());
    access.markDirty();
    EXPECT_EQ(access.revision(), start + 2);

    // getRevision answers the same counter, as an unsigned integer.
    const json answer = runMethod(core, "session.getRevision");
    ASSERT_TRUE(answer.at("revision").is_number_unsigned());
    EXPECT_EQ(answer.at("revision").get<std::uint64_t>(), start + 2);
    EXPECT_EQ(answer.size(), 1u);
}

TEST(Revision, DiffersBetweenCores) {
    // Each core draws its own start; equal starts have a chance of 2^-30.
    EngineCore first(nullptr);
    EngineCore second(nullptr);
    EXPECT_NE(EngineCoreTestAccess(first).revision(), EngineCoreTestAccess(second).revision());
}

} // namespace
} // namespace quenlar::engine
