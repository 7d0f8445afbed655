// The host registry over real plugin host processes: sharing by group, hosts
// closed to new instances once audio ran, the instance cap, dead hosts never
// handed out again, and hosts ending with their last instance.

#include "engine/plugin_sandbox/HostRegistry.h"
#include "tests/unit/plugin_sandbox/SandboxTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace quenlar::engine {
namespace {

class HostRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ignoreSigpipe(); }
};

TEST_F(HostRegistryTest, OneMakerSharesAHostUntilAudioHasRunThroughIt) {
    HostRegistry registry(64);
    auto first = registry.acquire("mfr:Quenlar Test", hostPath());
    auto second = registry.acquire("mfr:Quenlar Test", hostPath());
    auto otherMaker = registry.acquire("mfr:Second Maker Audio", hostPath());
    ASSERT_TRUE(first && second && otherMaker);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, otherMaker);
    EXPECT_EQ(first->instanceCount.load(), 2);

    first->markAudioStarted();
    auto third = registry.acquire("mfr:Quenlar Test", hostPath());
    ASSERT_TRUE(third);
    EXPECT_NE(third, first) << "a host that has run audio takes no new instances";
    EXPECT_TRUE(first->alive()) << "the first host keeps serving its two instances";
    EXPECT_TRUE(first->request("plug.params", json::object(), 5000));

    for (auto* p : {&first, &second, &third, &otherMaker})
        registry.release(p == &otherMaker ? "mfr:Second Maker Audio" : "mfr:Quenlar Test", std::move(*p));
}

TEST_F(HostRegistryTest, TheCapCountsInstancesHandedOutNotInstancesLeft) {
    HostRegistry registry(2);
    auto a = registry.acquire("mfr:M", hostPath());
    auto b = registry.acquire("mfr:M", hostPath());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, b);
    registry.release("mfr:M", std::move(b));
    EXPECT_FALSE(b);
    auto c = registry.acquire("mfr:M", hostPath());
    ASSERT_TRUE(c);
    EXPECT_NE(c, a);
    registry.release("mfr:M", std::move(a));
    registry.release("mfr:M", std::move(c));
}

TEST_F(HostRegistryTest, ADeadHostIsReplacedAtTheNextAcquire) {
    HostRegistry registry(64);
    auto first = registry.acquire("id:x", hostPath());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->request("plug.params", json::object(), 5000));
    ::kill(first->pid(), SIGKILL);
    ASSERT_TRUE(eventually([&] {
        first->forgetLiveness();
        return !first->alive();
    }));
    auto second = registry.acquire("id:x", hostPath());
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->alive());
    registry.release("id:x", std::move(first));
    registry.release("id:x", std::move(second));
}

TEST_F(HostRegistryTest, AHostEndsWithItsLastInstanceWhetherCurrentOrReplaced) {
    HostRegistry registry(64);
    auto current = registry.acquire("mfr:M", hostPath());
    auto sharing = registry.acquire("mfr:M", hostPath());
    ASSERT_TRUE(current && sharing);
    const pid_t currentPid = current->pid();
    registry.release("mfr:M", std::move(current));
    EXPECT_TRUE(processExists(currentPid)) << "one instance still holds it";
    EXPECT_TRUE(sharing->alive());
    registry.release("mfr:M", std::move(sharing));
    EXPECT_FALSE(processExists(currentPid)) << "the group's current host ends with its last instance";

    auto replaced = registry.acquire("mfr:M", hostPath());
    ASSERT_TRUE(replaced);
    replaced->markAudioStarted();
    auto newer = registry.acquire("mfr:M", hostPath());
    ASSERT_TRUE(newer);
    const pid_t replacedPid = replaced->pid();
    registry.release("mfr:M", std::move(replaced));
    EXPECT_FALSE(processExists(replacedPid)) << "a replaced host ends when its last instance goes";
    EXPECT_TRUE(newer->alive());
    registry.release("mfr:M", std::move(newer));
}

TEST_F(HostRegistryTest, AHostThatCannotBeStartedLeavesNoEntry) {
    HostRegistry registry(64);
    EXPECT_FALSE(registry.acquire("mfr:M", "/nonexistent/quenlar-plugin-host"));
    auto host = registry.acquire("mfr:M", hostPath());
    ASSERT_TRUE(host);
    EXPECT_EQ(host->instanceCount.load(), 1);
    registry.release("mfr:M", std::move(host));
}

TEST(HostGrouping, KeysFollowTheMakerOrTheIdentifier) {
    const struct {
        json description;
        const char* key;
    } cases[] = {
        {{{"manufacturer", "Quenlar Test"}}, "mfr:Quenlar Test"},
        {{{"manufacturer", ""}}, "id:VST3-Gain-1"},
        {json::object(), "id:VST3-Gain-1"},
        {{{"manufacturer", 5}}, "id:VST3-Gain-1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sandboxVendorKey(c.description, "VST3-Gain-1"), c.key) << c.description.dump();
        EXPECT_EQ(sandboxGroupKey(c.description, "VST3-Gain-1", false), c.key);
    }
}

TEST(HostGrouping, IsolatedInstancesAndPerInstanceGroupingGetKeysOfTheirOwn) {
    const json maker = {{"manufacturer", "Quenlar Test"}};
    std::set<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        const std::string key = sandboxGroupKey(maker, "p", true);
        EXPECT_EQ(key.rfind("instance:", 0), 0u) << key;
        keys.insert(key);
    }
    ::setenv("QUENLAR_PLUGIN_SANDBOX_GROUP", "instance", 1);
    keys.insert(sandboxGroupKey(maker, "p", false));
    ::setenv("QUENLAR_PLUGIN_SANDBOX_GROUP", "instances", 1);
    EXPECT_EQ(sandboxGroupKey(maker, "p", false), "mfr:Quenlar Test");
    ::unsetenv("QUENLAR_PLUGIN_SANDBOX_GROUP");
    EXPECT_EQ(keys.size(), 4u);
}

TEST(HostGrouping, TheInstanceCapIsReadAsAPositiveNumberUpTo256) {
    const struct {
        const char* text;
        int cap;
    } cases[] = {{nullptr, 64}, {"", 64}, {"0", 64}, {"-3", 64}, {"abc", 64}, {"2x", 64},
                 {"1", 1},      {"2", 2}, {"256", 256}, {"1000", 256}, {"99999999999999999999", 256}};
    for (const auto& c : cases)
        EXPECT_EQ(parseHostInstanceCap(c.text), c.cap) << (c.text ? c.text : "(unset)");
}

} // namespace
} // namespace quenlar::engine
