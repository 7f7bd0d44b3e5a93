/*
 * Exercises LambdaTree, a tree of named nodes whose leaves read and write values through bound
 * functions. A set is checked against the tree, passed to the setters and followed by a read of
 * the leaves it touched; update reads a whole subtree, and get returns what was read last without
 * calling a getter. Errors are collected by path, while get, topicDump and connect throw for a
 * path that does not exist. Change notices go the other way, from a node up to the root. The small
 * device structs count their calls, so the tests can tell a stored value from a fresh read.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "LambdaTree.h"
#include "Signal.h"

using nlohmann::json;

namespace {

// An audio board: 'mute' can be read and written, 'jack1' only read.
struct Audio {
    bool mute = false;
    int jack = 3;
    int muteReads = 0;
    int jackReads = 0;
    // Holds what reached the setter, including values it then refused, so an empty list proves
    // that the setter was not called.
    std::vector<json> muteWrites;

    LambdaTree::Result getMute()
    {
        ++muteReads;
        return {true, mute};
    }
    LambdaTree::Result setMute(const json& value)
    {
        muteWrites.push_back(value);
        if (!value.is_boolean())
            return {false, "not a boolean"};
        mute = value.get<bool>();
        return {true, nullptr};
    }
    LambdaTree::Result getJack()
    {
        ++jackReads;
        return {true, jack};
    }
};

// The leaves hold the address of the given Audio, so it must outlive the tree and its copies.
// Children are built from the bottom up: leaves first, then the group that holds them.
LambdaTree audioTree(Audio& audio)
{
    LambdaTree::Children leaves;
    leaves.emplace("mute", LambdaTree(LambdaTree::bindGetter(&Audio::getMute, &audio),
                                      LambdaTree::bindSetter(&Audio::setMute, &audio)));
    leaves.emplace("jack1", LambdaTree(LambdaTree::bindGetter(&Audio::getJack, &audio)));
    LambdaTree::Children root;
    root.emplace("audio", LambdaTree(leaves));
    return LambdaTree(root);
}

using Paths = std::vector<std::string>;

TEST(LambdaTree, AbilitiesAndTopicDump)
{
    Audio audio;
    const LambdaTree tree = audioTree(audio);
    // Children come before their group, sorted by name, and the node asked about comes last as the
    // empty path. Paths are relative to that node, so the same leaf is "audio/mute" from the root
    // and "mute" from the group.
    EXPECT_EQ(tree.topicDump("", LambdaTree::Get), (Paths{"audio/jack1", "audio/mute", "audio", ""}));
    EXPECT_EQ(tree.topicDump("", LambdaTree::Set), (Paths{"audio/mute", "audio", ""}));
    EXPECT_EQ(tree.topicDump("audio", LambdaTree::Set), (Paths{"mute", ""}));
    EXPECT_TRUE(tree.topicDump("", LambdaTree::Notify).empty());
    EXPECT_EQ(LambdaTree().abilities(), LambdaTree::Get);
    // A group has the abilities found below it: Set comes from mute alone, as jack1 has no setter.
    EXPECT_EQ(tree.abilities(), LambdaTree::Get | LambdaTree::Set);
}

TEST(LambdaTree, SetOnAGroupVisitsOnlyNamedChildren)
{
    Audio audio;
    LambdaTree tree = audioTree(audio);
    const auto errors = tree.set("audio", json::parse(R"({"mute":true})"));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(audio.muteWrites, std::vector<json>{true});
    // The one read is the tree fetching the value back after the setter ran; the set itself does
    // not store what it was given.
    EXPECT_EQ(audio.muteReads, 1);
    EXPECT_EQ(audio.jackReads, 0);
    // jack1 is missing because it has not been read yet: get leaves out a leaf without a value and
    // does not fetch it.
    EXPECT_EQ(tree.get("audio"), json::parse(R"({"mute":true})"));
    EXPECT_EQ(tree.get(""), json::parse(R"({"audio":{"mute":true}})"));
}

// A set naming what the tree does not have, at any depth, is refused whole:
// each such member named, no setter called, nothing re-read.
TEST(LambdaTree, SetNamingWhatTheTreeLacksIsRefusedWhole)
{
    const struct {
        const char* path;
        const char* value;
        LambdaTree::Errors errors;
    } cases[] = {
        {"audio", R"({"mute":true,"other":1})", {{"audio/other", "unknown member"}}},
        {"", R"({"nosuchblock":{"a":1}})", {{"nosuchblock", "unknown member"}}},
        {"", R"({"mute":true})", {{"mute", "unknown member"}}},  // a member at the wrong depth
        {"", R"({"audio":{"mute":true,"x":{"y":1}}})", {{"audio/x", "unknown member"}}},
        {"", R"({"audio":{"mute":true,"jack1":4}})", {{"audio/jack1", "read-only"}}},
        {"audio/jack1", "5", {{"audio/jack1", "read-only"}}},
        {"audio", "5", {{"audio", "expected an object of members"}}},
        {"", R"({"audio":[true]})", {{"audio", "expected an object of members"}}},
        {"", R"({"a":1,"b":2})", {{"a", "unknown member"}, {"b", "unknown member"}}},
        {"nowhere/mute", "true", {{"nowhere", "unknown member"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.value);
        // A new device and tree for each case, so that the counters start at zero and one case
        // cannot hide a call made by another.
        Audio audio;
        LambdaTree tree = audioTree(audio);
        EXPECT_EQ(tree.set(c.path, json::parse(c.value)), c.errors);
        EXPECT_TRUE(audio.muteWrites.empty());
        EXPECT_EQ(audio.muteReads + audio.jackReads, 0);
        EXPECT_FALSE(audio.mute);
    }
    // A name from outside is named by a bounded part.
    Audio audio;
    LambdaTree tree = audioTree(audio);
    const auto errors = tree.set("", json{{std::string(100000, 'n'), 1}});
    ASSERT_EQ(errors.size(), 1u);
    // The name has 100000 characters, but the key it is reported under must stay below 1000, so
    // that a sender cannot inflate the error reply.
    EXPECT_LT(errors.begin()->first.size(), 1000u);
}

TEST(LambdaTree, UpdateReadsTheWholeSubTree)
{
    Audio audio;
    LambdaTree tree = audioTree(audio);
    EXPECT_TRUE(tree.update("").empty());
    EXPECT_EQ(tree.get(""), json::parse(R"({"audio":{"jack1":3,"mute":false}})"));
    audio.jack = 4;
    // Slashes at either end are ignored. Only the named leaf is read, so the read count of mute
    // stays at 1 while that of jack1 goes from 1 to 2.
    EXPECT_TRUE(tree.update("/audio/jack1/").empty());
    EXPECT_EQ(tree.get("audio/jack1"), 4);
    EXPECT_EQ(audio.muteReads, 1);
    // A missing path visits nothing.
    EXPECT_TRUE(tree.update("nowhere").empty());
    EXPECT_EQ(audio.jackReads, 2);
}

TEST(LambdaTree, SetterFailuresAreCollected)
{
    Audio audio;
    LambdaTree tree = audioTree(audio);
    const auto errors = tree.set("audio/mute", "yes");
    EXPECT_EQ(errors, (LambdaTree::Errors{{"audio/mute", "not a boolean"}}));
    // No update ran before, so this false was read by the set itself: the leaf is read back even
    // when its setter refuses the value.
    EXPECT_EQ(tree.get("audio/mute"), false);

    // A JSON value of the wrong type for a typed setter is a failure too.
    struct Level {
        int value = 0;
        LambdaTree::Result get() { return {true, value}; }
        LambdaTree::Result set(int v)
        {
            value = v;
            return {true, nullptr};
        }
    } level;
    LambdaTree typed(LambdaTree::bindGetter(&Level::get, &level), LambdaTree::bindSetter(&Level::set, &level));
    EXPECT_TRUE(typed.set("", 7).empty());
    EXPECT_EQ(level.value, 7);
    const auto typeErrors = typed.set("", "seven");
    ASSERT_EQ(typeErrors.size(), 1u);
    // The setter takes an int, and converting the string throws inside the bound function. The
    // tree catches that and reports it under the empty path, which is the node the set was called
    // on.
    EXPECT_TRUE(typeErrors.at("").contains("exception"));
}

// A parameter of type T behind a typed setter.
template <class T>
struct Param {
    T value{};
    int writes = 0;
    LambdaTree::Result get() { return {true, value}; }
    LambdaTree::Result set(T v)
    {
        value = v;
        ++writes;
        return {true, nullptr};
    }
    // The node keeps a pointer to this Param, so the Param must stay where it is for as long as
    // the node is used.
    LambdaTree node()
    {
        return LambdaTree(LambdaTree::bindGetter(&Param::get, this), LambdaTree::bindSetter(&Param::set, this));
    }
};

// (value set, value stored, or null when the set must be refused)
template <class T>
void expectSets(const std::vector<std::pair<json, json>>& cases, const std::string& range)
{
    for (const auto& [given, stored] : cases) {
        Param<T> param;
        LambdaTree tree = param.node();
        const auto errors = tree.set("", given);
        if (stored.is_null()) {
            // The range is checked before the call, so a refused number must not reach the setter
            // at all, not even in a clipped form.
            EXPECT_EQ(param.writes, 0) << given;
            EXPECT_EQ(errors, (LambdaTree::Errors{{"", "Value " + given.dump() + " is out of range " + range}}))
                << given;
        } else {
            EXPECT_TRUE(errors.empty()) << given;
            EXPECT_EQ(json(param.value), stored) << given;
        }
    }
}

TEST(LambdaTree, TypedSettersRefuseNumbersTheTypeCannotHold)
{
    // A default json is null, which expectSets takes as the mark for a refused value.
    const json refused;
    // The limits are held in 64 bits so that intMin - 1 and intMax + 1 can be computed without
    // overflowing int.
    const int64_t intMin = std::numeric_limits<int>::min();
    const int64_t intMax = std::numeric_limits<int>::max();
    const uint64_t u32Max = std::numeric_limits<uint32_t>::max();
    // Fractions are cut off towards zero before the upper and lower limits apply: 2147483647.5
    // becomes 2147483647 and is stored, while 2147483648.0 is refused. The library writes NaN as
    // null, so its message reads "Value null is out of range".
    expectSets<int>({{intMin, intMin}, {intMax, intMax}, {intMin - 1, refused}, {intMax + 1, refused},
                     {u32Max, refused}, {1e300, refused}, {3.3e19, refused}, {1e10, refused}, {-1e300, refused},
                     {std::nan(""), refused}, {2.9, 2}, {-2.9, -2}, {2147483647.5, intMax}, {-2147483648.9, intMin},
                     {2147483648.0, refused}},
                    "[-2147483648, 2147483647]");
    // Here -0.5 is refused although cutting off its fraction would give 0: a negative number is
    // not accepted for an unsigned type.
    expectSets<uint32_t>({{u32Max, u32Max}, {0, 0}, {u32Max + 1, refused}, {-1, refused}, {intMin, refused},
                          {-0.5, refused}, {1e300, refused}, {4294967295.5, u32Max}, {4294967296.0, refused}},
                         "[0, 4294967295]");
    // The doubles lie just outside the limits of about 9.22e18, where a plain cast to int64_t
    // would be undefined.
    expectSets<int64_t>({{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
                         {std::numeric_limits<uint64_t>::max(), refused}, {9.3e18, refused}, {-9.3e18, refused}},
                        "[-9223372036854775808, 9223372036854775807]");
    // For float only the range counts, not precision: the largest uint32_t is stored as the
    // nearest float. The limits in the message are written by the JSON library, so the expected
    // text is built the same way.
    expectSets<float>({{1e38, 1e38f}, {1e300, refused}, {-1e300, refused}, {u32Max, float(u32Max)}},
                      "[" + json(std::numeric_limits<float>::lowest()).dump() + ", "
                          + json(std::numeric_limits<float>::max()).dump() + "]");
    // Other kinds still fail as the JSON library has it.
    Param<int> param;
    LambdaTree tree = param.node();
    EXPECT_TRUE(tree.set("", "7").at("").contains("exception"));
    // The JSON library converts a boolean to a number, so true is accepted and stored as 1.
    EXPECT_TRUE(tree.set("", true).empty());
    EXPECT_EQ(param.value, 1);
}

struct Status {
    json value = json::parse(R"({"device":{"uptime":5},"service":true})");
    std::vector<json> writes;
};

// The setter only records what it receives and leaves the value as it is, so a later read still
// returns the old document.
LambdaTree statusTree(Status& status)
{
    LambdaTree::Children children;
    children.emplace("status", LambdaTree([&status]() { return LambdaTree::Result{true, status.value}; },
                                          [&status](const json& v) {
                                              status.writes.push_back(v);
                                              return LambdaTree::Result{true, nullptr};
                                          }));
    return LambdaTree(children);
}

TEST(LambdaTree, LeavesGrowJsonNodes)
{
    Status status;
    LambdaTree tree = statusTree(status);
    // The nodes below status come from the JSON the getter returned, so they can be listed only
    // after this read.
    EXPECT_TRUE(tree.update("status").empty());
    EXPECT_EQ(tree.topicDump("status", LambdaTree::Set), (Paths{"device/uptime", "device", "service", ""}));
    EXPECT_EQ(tree.get("status/device/uptime"), 5);
    EXPECT_EQ(tree.target("status/device", "").kind(), LambdaTree::JsonContainer);
    EXPECT_EQ(tree.target("status/service", "").kind(), LambdaTree::JsonLeaf);

    // The grown node has no setter of its own. The value is wrapped in the path below the leaf,
    // and the leaf's setter gets that partial document, not the whole status.
    EXPECT_TRUE(tree.set("status/device/uptime", 7).empty());
    EXPECT_EQ(status.writes, std::vector<json>{json::parse(R"({"device":{"uptime":7}})")});

    // A plain value after an object keeps the nodes grown earlier, though get returns the new
    // value. An array, further down, replaces them with nodes named by index, so "1" finds the 5.
    status.value = 1;
    tree.update("status");
    EXPECT_TRUE(tree.topicExists("status/device/uptime"));
    EXPECT_EQ(tree.get("status"), 1);

    status.value = json::parse("[4,5]");
    tree.update("status");
    EXPECT_FALSE(tree.topicExists("status/device"));
    EXPECT_EQ(tree.get("status/1"), 5);
}

TEST(LambdaTree, GetterFailuresWinAndLeaveNull)
{
    LambdaTree::Children children;
    children.emplace("thrower", LambdaTree([]() -> LambdaTree::Result { throw std::runtime_error("x"); },
                                           [](const json&) -> LambdaTree::Result { throw std::runtime_error("y"); }));
    children.emplace("busy", LambdaTree([]() { return LambdaTree::Result{false, "busy"}; }));
    children.emplace("empty", LambdaTree(LambdaTree::Getter()));
    LambdaTree tree(children);
    // Both functions throw, and the error is the getter's "x": the read after the set still takes
    // place, and its failure replaces the setter's "y".
    EXPECT_EQ(tree.set("", json::parse(R"({"thrower":1})")), (LambdaTree::Errors{{"thrower", {{"exception", "x"}}}}));
    const auto errors = tree.update("");
    EXPECT_EQ(errors.at("thrower"), json::parse(R"({"exception":"x"})"));
    EXPECT_EQ(errors.at("busy"), "busy");
    // An empty Getter can be put in the tree; calling it throws std::bad_function_call, which is
    // reported like an exception from a getter of one's own.
    EXPECT_EQ(errors.at("empty"), json({{"exception", std::bad_function_call().what()}}));
    EXPECT_TRUE(tree.get("thrower").is_null());
}

TEST(LambdaTree, PathsAndTargets)
{
    Audio audio;
    LambdaTree tree = audioTree(audio);
    // The rest after a found node is named without its outer slashes.
    const std::pair<const char*, const char*> misses[] = {
        {"nowhere", "LambdaTree::Target failed from  to nowhere"},
        {"audio/nowhere", "LambdaTree::Target failed from audio to nowhere"},
        {"/audio/x/", "LambdaTree::Target failed from audio to x"},
        {"audio//x/y/", "LambdaTree::Target failed from audio to x/y"},
    };
    for (const auto& [path, text] : misses) {
        try {
            (void)tree.get(path);
            // ADD_FAILURE records the failure and lets the loop go on to the other paths, where
            // FAIL would leave the test.
            ADD_FAILURE() << "no exception for " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
    EXPECT_FALSE(tree.topicExists("nowhere"));
    EXPECT_TRUE(tree.topicExists(""));
    EXPECT_TRUE(tree.topicExists("/"));
    EXPECT_TRUE(tree.topicExists("/audio/"));
    EXPECT_TRUE(tree.topicExists("audio//mute"));
    EXPECT_TRUE(tree.topicExists("///"));  // slashes only address the node itself
    EXPECT_THROW(tree.topicDump("x", LambdaTree::Get), std::runtime_error);
    EXPECT_THROW(tree.connect("x", [] {}), std::runtime_error);
}

TEST(LambdaTree, Wrap)
{
    EXPECT_EQ(LambdaTree::wrap("a/b", 5), json::parse(R"({"a":{"b":5}})"));
    // With no path there is nothing to wrap, and the value comes back bare, not inside an object.
    EXPECT_EQ(LambdaTree::wrap("", 5), 5);
    EXPECT_EQ(LambdaTree::wrap("/a//b/", 5), json::parse(R"({"a":{"b":5}})"));
}

TEST(LambdaTree, SetBelowALeafWrapsTheValue)
{
    json received;
    LambdaTree::Children children;
    children.emplace("lcd", LambdaTree([]() { return LambdaTree::Result{true, json::object()}; },
                                       [&received](const json& v) {
                                           received = v;
                                           return LambdaTree::Result{true, nullptr};
                                       }));
    LambdaTree tree(children);
    // No update has run, so there is no node for color. Below a leaf the rest of the path is
    // wrapped for its setter, whereas an unknown name below a group is refused.
    tree.set("lcd/color", "red");
    EXPECT_EQ(received, json::parse(R"({"color":"red"})"));
}

TEST(LambdaTree, ListenersRunFromNodeToRoot)
{
    Audio audio;
    LambdaTree tree = audioTree(audio);
    std::vector<std::string> calls;
    // Ids are counted for each node separately: the second listener on mute gets 2, while the
    // first on the root and on audio each get 1.
    EXPECT_EQ(tree.connect("audio/mute", [&] { calls.push_back("mute1"); }), 1);
    EXPECT_EQ(tree.connect("audio/mute", [&] { calls.push_back("mute2"); }), 2);
    EXPECT_EQ(tree.connect("", [&] { calls.push_back("root"); }), 1);
    EXPECT_EQ(tree.connect("audio", [&] { calls.push_back("audio"); }), 1);
    // The listeners of the node run first, in the order they were connected, then those of each
    // parent up to the root.
    tree.target("audio/mute", "").changed();
    EXPECT_EQ(calls, (std::vector<std::string>{"mute1", "mute2", "audio", "root"}));

    EXPECT_TRUE(tree.disconnect("audio/mute", 1));
    EXPECT_FALSE(tree.disconnect("audio/mute", 1));
    EXPECT_EQ(tree.connect("audio/mute", [] {}), 3);  // ids are never reused

    // An empty listener is accepted when connected, and the exception leaves changed() instead of
    // being collected like a getter's.
    tree.connect("audio", LambdaTree::Listener());
    EXPECT_THROW(tree.target("audio", "").changed(), std::bad_function_call);
}

TEST(LambdaTree, CopiesAreDeepAndReparented)
{
    Audio audio;
    const LambdaTree original = audioTree(audio);
    LambdaTree copy = original;
    std::vector<std::string> calls;
    copy.connect("", [&] { calls.push_back("copy root"); });
    // The notice climbs through parent links, so the copied nodes must point to their new parents;
    // a link still leading into the original would miss this listener.
    copy.target("audio/mute", "").changed();
    EXPECT_EQ(calls, std::vector<std::string>{"copy root"});

    // A node assigned from its own child keeps working.
    LambdaTree group = audioTree(audio);
    // The source lives among the children that the assignment replaces, so it must not be
    // destroyed before its contents have been taken over.
    group = group.target("audio", "");
    EXPECT_EQ(group.topicDump("", LambdaTree::Get), (Paths{"jack1", "mute", ""}));
    EXPECT_TRUE(group.update("").empty());
    EXPECT_EQ(group.get(""), json::parse(R"({"jack1":3,"mute":false})"));
}

TEST(LambdaTree, InsertKeepsExistingChildren)
{
    LambdaTree root;
    const auto [first, added] = root.insert({"a", LambdaTree([] { return LambdaTree::Result{true, 1}; })});
    EXPECT_TRUE(added);
    const auto [second, again] = root.insert(
        {"a", LambdaTree([] { return LambdaTree::Result{true, 2}; }, [](const json&) {
             return LambdaTree::Result{true, nullptr};
         })});
    EXPECT_FALSE(again);
    EXPECT_EQ(first, second);
    // The second node is not stored, yet the root gains Set from it. The child keeps its first
    // getter, which is why the update below reads 1 and not 2.
    EXPECT_EQ(root.abilities(), LambdaTree::Get | LambdaTree::Set);
    root.update("");
    EXPECT_EQ(root.get("a"), 1);
    EXPECT_EQ(root.size(), 1u);
}

TEST(LambdaTree, JsonNodesInAGroupAreImpossible)
{
    LambdaTree root;
    // This node holds JSON directly and has no getter. It can be read, but updating the group
    // throws out of update() instead of adding to the collected errors.
    root.insert({"raw", LambdaTree(LambdaTree::Get, json::parse(R"({"k":1})"))});
    EXPECT_EQ(root.get("raw/k"), 1);
    try {
        root.update("");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "impossible node");
    }
}

TEST(LambdaTree, ChangeSignalsReachListenersOfCopiesAndDisconnect)
{
    const Signal<> signal;
    int notices = 0;
    {
        LambdaTree node([] { return LambdaTree::Result{true, 1}; });
        node.setChangeSignal(signal);
        EXPECT_EQ(node.abilities() & LambdaTree::Notify, LambdaTree::Notify);
        LambdaTree root;
        root.insert({"n", node});
        root.connect("", [&] { ++notices; });
        root.connect("n", [&] { notices += 10; });
        // The ability to notify came in with the inserted copy and counts for the root too, which
        // is listed as the empty path.
        EXPECT_EQ(root.topicDump("", LambdaTree::Notify), (Paths{"n", ""}));
        signal.emit();
        // The free node has no listeners; its copy in the tree reaches its
        // own and the root's.
        EXPECT_EQ(notices, 11);
    }
    // Both nodes left the signal when they were destroyed.
    signal.emit();
    EXPECT_EQ(notices, 11);
    // The next id is 4, so three were used by the node and the copies made while inserting it. Ids
    // 1 and 2 can no longer be disconnected, because destroying a node ends its connection.
    EXPECT_EQ(signal.connect([] {}), 4);
    EXPECT_TRUE(signal.disconnect(4));
    EXPECT_FALSE(signal.disconnect(1));
    EXPECT_FALSE(signal.disconnect(2));
}

} // namespace
