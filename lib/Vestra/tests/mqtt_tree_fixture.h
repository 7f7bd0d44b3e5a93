#pragma once
// A service client serving a small tree (a/b and c) backed by device values
// whose change signals drive the monitors.
#include <atomic>

#include "LambdaTree.h"
#include "Signal.h"
#include "mqtt_service_fixture.h"

// Device state behind the tree. It outlives every client: the tree's nodes
// keep connections to its change signals.
struct Board {
    std::atomic<int> level{1};
    std::atomic<int> other{10};
    Signal<> levelChanged;
    Signal<> otherChanged;
};

inline Board& board()
{
    static Board instance;
    return instance;
}

inline LambdaTree leaf(std::atomic<int>& value, const Signal<>& changed)
{
    LambdaTree node([&value] { return LambdaTree::Result(true, value.load()); },
                    [&value](const nlohmann::json& v) {
                        value = v.get<int>();
                        return LambdaTree::Result(true, nullptr);
                    });
    node.setChangeSignal(changed);
    return node;
}

class TreeTest : public ServiceTest {
protected:
    explicit TreeTest(MQTT::Client::Flavour flavour = MQTT::Client::Flavour::Standard) : ServiceTest(flavour)
    {
        board().level = 1;
        board().other = 10;
        LambdaTree a;
        a.insert({"b", leaf(board().level, board().levelChanged)});
        LambdaTree tree;
        tree.insert({"a", a});
        tree.insert({"c", leaf(board().other, board().otherChanged)});
        EXPECT_TRUE(client.subscribeLambdaTree(tree, ""));
    }
};
