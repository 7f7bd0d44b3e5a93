#pragma once
// Service-side MQTT layer on one broker connection: a base topic, command
// topics with handlers, an "error" topic, request/response calls in both
// directions and a LambdaTree served as get/set/monitor topics. Everything it
// was asked to subscribe is kept in its tables and subscribed again on every
// connection. The connection itself is an MQTT::Link: a lost one is retried
// every 2000 ms while running, and nothing connects after stop(). Received
// messages are queued by the library's thread and handled in order on the
// client's own thread, so a slow handler never holds the link, and a restart
// loses none that were received.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "LambdaTree.h"
#include "Log.h"
#include "MQTT/Config.h"
#include "MQTT/Departure.h"
#include "MQTT/Holdback.h"
#include "MQTT/Inbox.h"
#include "MQTT/Link.h"
#include "MQTT/Observer.h"
#include "MQTT/Payload.h"
#include "MQTT/Types.h"
#include "MQTTClient.h"
#include "Signal.h"
#include "Utils.h"
#include "WorkQueue.h"

namespace MQTT {

class Client {
public:
    using Handler = std::function<void(const Message&)>;
    // (name from the topic, request payload, id) -> reply payload.
    using RpcHandler = std::function<std::string(const std::string&, const std::string&, const std::string&)>;

    // Parts of a request or response topic; all empty when it has not that form.
    struct RpcData {
        std::string issuer;
        std::string name;
        std::string id;
    };

    // Standard: the client of the system's services. Board: the variant of
    // the IO-board service, whose monitors publish every change (no skip
    // period), keep an active monitor as it is, and whose publication and
    // reception lines are written without asking the log switches.
    enum class Flavour { Standard, Board };

    Client(const std::string& defaultBase, const std::string& name, Flavour flavour = Flavour::Standard);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Signal<> connected;
    Signal<> disconnected;
    Signal<> starting;
    Signal<> stopping;

    // A configuration that differs in its JSON form replaces the current one;
    // a running client restarts only when the connection settings differ
    // (Config::sameConnection), the rest applies at once. Always true.
    bool setConfig(const Config& config);
    Config getConfig() const;
    // Observers are attached before start.
    void observerAttach(std::shared_ptr<Observer> observer);
    // Gets of these trees only read what the owner holds, under locks never
    // held across a device: they run on the broker library's thread when
    // the reply lane is idle, which saves the hand-over. Set before start.
    void setQuickTrees(std::set<std::string> trees) { m_quickTrees = std::move(trees); }
    // The message the broker publishes for the client when its connection
    // ends without an orderly stop (its topic under the base in force at
    // each attempt). Before start.
    void setWill(Message will);

    void start();
    void stop();
    // Stops for good before the program ends: no message is taken any more,
    // those waiting are dropped and the handlers running are waited for, so
    // nothing calls into what the handlers use once this returns.
    void close();
    bool isRunning() const { return m_running; }
    bool isConnected() const;
    // When the last message came from the broker (the epoch when none came).
    std::chrono::steady_clock::time_point lastReceived() const;
    // Replies held and publications the link has not yet seen acknowledged
    // (QoS 1/2) or written (QoS 0).
    size_t unsent() const { return m_held.size() + connection().unsent(); }
    Flavour flavour() const { return m_flavour; }

    // Commands: internal names are relative to the base topic, others absolute.
    bool subscribeCommand(const std::string& name, Handler handler, bool internal);
    bool unsubscribeCommand(const std::string& name, bool internal = true);
    // True when sent or queued in turn; false (logged) when not connected or
    // the queue of publications is full. What a handler of a received
    // message publishes while the client runs or restarts is a reply: it
    // goes out in order after every reply before it, and waits while the
    // link cannot take it (down, or its outbox full) until it can (true).
    bool publish(const Message& message, bool internal);
    Message makeErrorMessage(const nlohmann::json& error, const std::string& topic) const;

    // MQTT 3.1.1 filter matching ("+" one level, "#" the parent and all below).
    static bool topicMatch(std::string_view topic, std::string_view filter);
    // The first entry, in key order, whose filter matches the topic.
    template <typename Table>
    static auto firstMatch(Table& table, const std::string& topic)
    {
        auto it = table.begin();
        while (it != table.end() && !topicMatch(topic, it->first))
            ++it;
        return it;
    }
    // The topic without the first occurrence of part, "//" folded, no leading "/".
    static std::string removeTopicPart(const std::string& topic, const std::string& part);
    // Whether a topic relative to the base is served on the reply lane: a
    // get (or get call) of a node of the status, info or config tree.
    static bool isReplyTopic(const std::string& relative);
    // A reply topic of a quick tree.
    bool isQuick(const std::string& relative) const;

    // Request/response calls.
    bool subscribeRpc(const std::string& name, RpcHandler handler);
    bool unsubscribeRpc(const std::string& name);
    bool subscribeExpectedRpc(const std::string& topic);
    bool unsubscribeExpectedRpc(const std::string& topic);
    // Publishes <topic>/request/<id> and waits for <topic>/response/<id>:
    // (true, payload), or (false, "") after the time limit.
    std::pair<bool, std::string> rpc(const std::string& topic, const std::string& payload, unsigned int timeoutMs);
    RpcData parseRpcTopicRequest(const std::string& topic) const;
    RpcData parseRpcTopicResponse(const std::string& topic) const;
    static std::string makeRpcCompleted(const nlohmann::json& data);
    static std::string makeRpcFailed(const nlohmann::json& error, const nlohmann::json& data);
    bool handleReceivedRpcRequest(const Message& message);
    bool handleReceivedRpcResponse(const Message& message);

    // Topic tree.
    bool updateLambdaTreeSubscriptions(const std::string& path, bool before);
    bool publishLambdaTreeNode(const std::string& path, Retained retained, QoS qos);
    bool subscribeLambdaTree(const LambdaTree& tree, const std::string& path);
    void handleLambdaTreeGet(const std::string& path, const Message& message);
    void handleLambdaTreeSet(const std::string& path, const Message& message);
    void handleLambdaTreeMonitor(const std::string& path, const Message& message);
    std::string handleLambdaTreeRpcGet(const std::string& path, const std::string& name, const std::string& payload,
                                       const std::string& id);
    std::string handleLambdaTreeRpcSet(const std::string& path, const std::string& name, const std::string& payload,
                                       const std::string& id);
    std::string handleLambdaTreeRpcMonitor(const std::string& path, const std::string& name,
                                           const std::string& payload, const std::string& id);

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    // Awaited response topic: kept while asked for from outside or while
    // calls to it are pending.
    struct Expected {
        bool external = false;
        int calls = 0;
    };
    // A parsed monitor request.
    struct MonitorRequest {
        std::string error;
        bool active = true;
        uint64_t skipMs = 0;
    };

    std::string base() const;
    bool logSwitch(bool (Config::*getter)() const) const;
    std::string internalTopic(const std::string& name) const { return Utils::combinePath(base(), name); }
    void notify(const Signal<>& signal, void (Observer::*event)());
    // From the link, on the MQTT library's threads.
    void onConnected();
    void onDisconnected();
    // Queues the message (on the library's thread).
    void queueReceived(const std::string& topic, const std::string& payload, int qos, bool retained);
    // Dispatches one received message (on the client's own thread).
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained);
    // Publishes the error message of a received topic; never throws.
    void reportFailure(const nlohmann::json& error, const std::string& topic);
    // The same, and for a call ("<name>/request/[<issuer>/]<id>" of a served
    // name) a failed reply on its response topic, where its caller waits.
    void refuse(const nlohmann::json& error, const std::string& topic, int qos);
    // A reply: in order through the holdback while the client runs or
    // restarts; else at once (true: taken).
    bool answer(const std::string& topic, const std::string& payload, int qos, bool retained);
    // Hands one publication to the link and logs it when taken; broker: the
    // brokerTag it is for (a reply), empty: any.
    MQTTOutbox::Result offer(const std::string& topic, const std::string& payload, int qos, bool retained,
                             const std::string& broker = {});
    void startSubscriptionThread();
    void joinSubscriptionThread();
    void runSubscriptions();
    std::vector<std::string> rememberedTopics();

    bool dispatchCommand(const Message& message, bool internal);
    bool addExpected(const std::string& topic, bool external);
    bool releaseExpected(const std::string& topic, bool external);
    std::string drawFreeId();

    MonitorRequest parseMonitorRequest(const std::string& payload) const;
    void logMonitorRequest(const std::string& path, const MonitorRequest& request) const;
    // At most one monitor per path: in the standard flavour a new one
    // replaces the old, in the board flavour an active one is kept. False
    // when nothing was started.
    bool startMonitor(const std::string& path, uint64_t skipMs);
    // warnInactive: the board flavour warns when there is no monitor to stop.
    void stopMonitor(const std::string& path, bool warnInactive);
    // coalesce: a path already waiting is not queued again.
    void queueChange(const std::string& path, bool coalesce);
    void runChangePublisher();
    void stopChangePublisher();
    // Publishes the node's stored value on its topic, re-read first on refresh.
    void publishNodeValue(const std::string& path, bool refresh);
    // After a set of the node: the node as answer, then every node kept
    // retained above or below it, so that no retained copy says what is no
    // longer so.
    void publishAfterSet(const std::string& path);
    bool publishNode(const std::string& path, bool refresh, Retained retained, QoS qos);
    void publishTreeErrors(const LambdaTree::Errors& errors, const std::string& command);

    std::mutex m_lifeMutex;  // start and stop one at a time
    std::atomic<bool> m_running = false;
    std::string m_name;
    int m_instance;  // numbers the clients of a process for their client ids
    const Flavour m_flavour;

    mutable std::mutex m_configMutex;
    Config m_config;
    std::vector<std::shared_ptr<Observer>> m_observers;
    std::optional<Message> m_will;  // under m_configMutex

    std::minstd_rand0 m_random;
    std::uniform_int_distribution<int> m_ids{10000, 99999};

    std::mutex m_tableMutex;
    std::map<std::string, Handler> m_internalCommands;
    std::map<std::string, Handler> m_externalCommands;
    std::map<std::string, RpcHandler> m_rpcHandlers;
    std::map<std::string, Expected> m_expected;
    std::mutex m_expectedOrder;
    bool m_treeRegistered = false;

    // Monitored nodes that changed, published by the change thread. Declared
    // before the tree, whose listeners may still queue while it goes away.
    std::mutex m_changeMutex;
    std::condition_variable m_changeWake;
    std::deque<std::string> m_changeQueue;
    bool m_changeStop = false;
    std::thread m_changeThread;

    // The tree is served from the receive thread and signals changes from
    // service threads; a change may re-enter it on the same thread.
    std::recursive_mutex m_treeMutex;
    LambdaTree m_tree;
    std::map<std::string, unsigned> m_monitors;
    // Nodes the service keeps retained on the broker, with their QoS: every
    // publication of them is retained, and a set in their sub-tree or above
    // them publishes them again.
    std::map<std::string, QoS> m_retainedNodes;

    // A call waits for its id on the topic it called, and on no other.
    struct PendingCall {
        std::string topic;
        Handler completion;
    };
    std::mutex m_callMutex;
    std::map<std::string, PendingCall> m_pendingCalls;

    std::mutex m_threadMutex;
    std::thread m_subscriptionThread;
    bool m_closing = false;

    // Received messages waiting for their handlers, on the services' two
    // bounded lanes: gets of the status, info and config trees apart from
    // everything else; closed by the destructor.
    Inbox m_inbox{&Client::isReplyTopic, Inbox::Bounds{}, Inbox::Bounds{}};
    std::set<std::string> m_quickTrees;
    // True from the stop to the start of a restart with new settings.
    std::atomic<bool> m_restarting{false};
    // Sealed by a stop once its stopping handlers begin: what they publish
    // (the status saying the service is gone) is the last on the connection.
    Departure m_departure;
    // Replies on their way out (absolute topics); closed before the link goes.
    Holdback m_held;
    std::atomic<std::chrono::steady_clock::rep> m_lastReceived{0};

    // The broker connection; it reads the login at every attempt. Last, so
    // it goes first: its callbacks end before the tables go.
    Link& connection() const { return m_link; }
    mutable Link m_link;
};

} // namespace MQTT
