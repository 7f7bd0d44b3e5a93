// LambdaTree served as get/set/monitor topics by MQTT::Client.
#include <algorithm>
#include <chrono>

#include "MQTT/Client.h"
#include "MQTT/Payload.h"
#include "MQTT/Schema.h"
#include "MQTT/Json.h"
#include "String.h"

namespace MQTT {

namespace {

// One row per served ability: its topic suffix and its two handlers.
struct TreeVerb {
    uint8_t ability;
    const char* suffix;
    void (Client::*command)(const std::string&, const Message&);
    std::string (Client::*request)(const std::string&, const std::string&, const std::string&, const std::string&);
};

// The row order matters: the debug lines in updateLambdaTreeSubscriptions sum rows 0 to 2 by index
// and print row 2 as "notify", although its topic suffix is "monitor".
const TreeVerb kVerbs[] = {
    {LambdaTree::Get, "get", &Client::handleLambdaTreeGet, &Client::handleLambdaTreeRpcGet},
    {LambdaTree::Set, "set", &Client::handleLambdaTreeSet, &Client::handleLambdaTreeRpcSet},
    {LambdaTree::Notify, "monitor", &Client::handleLambdaTreeMonitor, &Client::handleLambdaTreeRpcMonitor},
};
constexpr size_t kVerbCount = std::size(kVerbs);

// Longer skips are cut so that the nanosecond comparison cannot overflow.
constexpr uint64_t kMaxSkipMs = 1000ull * 3600 * 24 * 365;

// Monotonic: a clock set back must not silence monitors for as long.
int64_t nowNs()
{
    // Dividing one duration by another yields a plain number, so this is a nanosecond count
    // whatever tick the clock uses.
    return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
}

nlohmann::json errorsJson(const LambdaTree::Errors& errors)
{
    nlohmann::json out;  // null when there is none
    // The first assignment by key turns the null into an object, so a caller gets either null or
    // an object that maps node paths to errors.
    for (const auto& [path, error] : errors)
        out[path] = error;
    return out;
}

// Paths of `from` that `other` lacks.
std::vector<std::string> missingIn(const std::vector<std::string>& from, const std::vector<std::string>& other)
{
    std::vector<std::string> out;
    // The result keeps the order of `from`. With from {a, b} and other {b, c} it is {a}; an empty
    // `other` gives back all of `from`.
    for (const auto& path : from)
        if (std::find(other.begin(), other.end(), path) == other.end())
            out.push_back(path);
    return out;
}

// Whether a node path is the other or below it ("" is the root).
bool within(const std::string& path, const std::string& top)
{
    // The character after the prefix must be a slash: "a/bc" is below "a", while "ab" merely
    // starts with the same letter. The size test comes first so that the index is inside the
    // string.
    return top.empty() || path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0
                                          && path[top.size()] == '/');
}

} // namespace

// Refreshes the node and brings the registered names in line with the topics it then has. With
// `before` false the old lists stay empty, so every topic found after the update counts as new;
// that suits nodes just mounted. With `before` true only the difference is touched. False means an
// empty tree, an unknown path, a failed refresh or a failed registration.
bool Client::updateLambdaTreeSubscriptions(const std::string& path, bool before)
{
    std::vector<std::string> old[kVerbCount], now[kVerbCount];
    bool ok = true;
    {
        std::lock_guard lock(m_treeMutex);
        // The root path "" skips the existence test, so a whole non-empty tree can be registered
        // in one call.
        if (m_tree.size() == 0 || (!path.empty() && !m_tree.topicExists(path)))
            return false;
        if (before) {
            for (size_t v = 0; v < kVerbCount; ++v)
                old[v] = m_tree.topicDump(path, kVerbs[v].ability);
        }
        log(Log::Debug, "Collected %d topics of '%s' before the update",
            static_cast<int>(old[0].size() + old[1].size() + old[2].size()), path.c_str());
        log(Log::Debug, "Calling update on '%s'...", path.c_str());
        // An error in the refresh makes the result false but does not stop the work: the topics
        // the tree has now are still compared and registered.
        ok = m_tree.update(path).empty();
        for (size_t v = 0; v < kVerbCount; ++v) {
            now[v] = m_tree.topicDump(path, kVerbs[v].ability);
            log(Log::Debug, "Collected %d %s topics of '%s' after the update", static_cast<int>(now[v].size()),
                v == 2 ? "notify" : kVerbs[v].suffix, path.c_str());
        }
    }
    std::vector<std::string> gone[kVerbCount], added[kVerbCount];
    log(Log::Debug, "Filtering topics to unsubscribe");
    // If a verb had nodes {a, b} before and has {b, c} now, a is unsubscribed, c is subscribed and
    // b keeps its registration undisturbed.
    for (size_t v = 0; v < kVerbCount; ++v)
        gone[v] = missingIn(old[v], now[v]);
    log(Log::Debug, "Filtering topics to subscribe");
    for (size_t v = 0; v < kVerbCount; ++v)
        added[v] = missingIn(now[v], old[v]);

    log(Log::Debug, "Unsubscribing...");
    // The tree lock was released above. The handlers being registered take that lock themselves,
    // so the calls into the subscription tables are made without it.
    for (size_t v = 0; v < kVerbCount; ++v) {
        for (const auto& node : gone[v]) {
            const std::string name = Utils::combinePath(Utils::combinePath(path, node), kVerbs[v].suffix);
            // Both calls run before `ok` is looked at, so an earlier failure never makes the &&
            // skip a later name. The subscribing loop below follows the same pattern.
            const bool rpcOk = unsubscribeRpc(name);
            ok = unsubscribeCommand(name, true) && rpcOk && ok;
        }
    }
    log(Log::Debug, "Subscribing...");
    for (size_t v = 0; v < kVerbCount; ++v) {
        for (const auto& node : added[v]) {
            // x is the node's own path, without the verb suffix, because the handlers look the
            // node up in the tree by it. The lambdas capture it by value since they outlive this
            // loop.
            const std::string x = Utils::combinePath(path, node);
            const std::string name = Utils::combinePath(x, kVerbs[v].suffix);
            const auto request = kVerbs[v].request;
            const auto command = kVerbs[v].command;
            const bool rpcOk = subscribeRpc(name, [this, x, request](const std::string& n, const std::string& p,
                                                                      const std::string& id) {
                return (this->*request)(x, n, p, id);
            });
            ok = subscribeCommand(name, [this, x, command](const Message& m) { (this->*command)(x, m); }, true)
                 && rpcOk && ok;
        }
    }
    return ok;
}

// Publishes a freshly updated node, or returns false if the tree has none at that path.
bool Client::publishLambdaTreeNode(const std::string& path, Retained retained, QoS qos)
{
    {
        std::lock_guard lock(m_treeMutex);
        if (!m_tree.topicExists(path))
            return false;
        // The record stays after this call: publishNode sends the node retained from then on, even
        // when asked for Retained::No, and publishAfterSet sends it again after sets around it. A
        // later Retained::Yes replaces the stored QoS.
        if (retained == Retained::Yes)
            m_retainedNodes[path] = qos;
    }
    return publishNode(path, true, retained, qos);
}

// A set on "a/b" also changes what a retained "a" contains and may change a retained "a/b/c". Both
// are published again so that the broker does not keep serving their former values.
void Client::publishAfterSet(const std::string& path)
{
    std::vector<std::pair<std::string, QoS>> around;
    {
        std::lock_guard lock(m_treeMutex);
        // The paths are copied out first because publishLambdaTreeNode takes the tree lock itself.
        // The node just set is left out: it is published on its own below, and publishNode applies
        // its retained record if it has one.
        for (const auto& [node, qos] : m_retainedNodes)
            if (node != path && (within(node, path) || within(path, node)))
                around.emplace_back(node, qos);
    }
    publishLambdaTreeNode(path, Retained::No, QoS::AtMostOnce);
    for (const auto& [node, qos] : around)
        publishLambdaTreeNode(node, Retained::Yes, qos);
}

// Mounts the children of `tree` under `path`, creating the groups that are absent on the way.
// Names are registered here only if the client has already registered its tree.
bool Client::subscribeLambdaTree(const LambdaTree& tree, const std::string& path)
{
    std::string firstNew;            // the highest group that mounting created
    std::vector<std::string> mounted;  // children that were not there before
    {
        std::lock_guard lock(m_treeMutex);
        LambdaTree* node = &m_tree;
        std::string at;
        // With path "a/b/c" and only "a" present, firstNew becomes "a/b"; creating "c" does not
        // change it. Registering "a/b" later covers all that lies below.
        for (const auto& piece : String::tokenizeV(path, "/")) {
            auto [it, inserted] = node->insert({piece, LambdaTree()});
            at = Utils::combinePath(at, piece);
            if (inserted && firstNew.empty())
                firstNew = at;
            node = &it->second;
        }
        for (const auto& child : tree) {
            // An insert does not replace a child that already has this name; such a child is not
            // listed as mounted, so it is not registered a second time.
            if (node->insert(child).second)
                mounted.push_back(Utils::combinePath(at, child.first));
        }
    }
    bool registered = false;
    {
        // Taken after the tree lock is released, so this method never holds the two mutexes
        // together.
        std::lock_guard lock(m_tableMutex);
        registered = m_treeRegistered;
    }
    // Before the first connection the whole tree is registered then; after
    // it the new nodes get their names at once.
    if (!registered)
        return true;
    // Everything mounted lies below the highest new group, so one call is enough. No topics
    // existed there before, hence `before` is false.
    if (!firstNew.empty())
        return updateLambdaTreeSubscriptions(firstNew, false);
    bool ok = true;
    // When the groups all existed, the new children are registered one by one, which leaves their
    // older siblings alone. The call stands before `ok` so that a failure does not skip the
    // remaining children.
    for (const auto& child : mounted)
        ok = updateLambdaTreeSubscriptions(child, false) && ok;
    return ok;
}

// Sends nothing when there are no errors, so handlers can call it unconditionally after an update
// or a set.
void Client::publishTreeErrors(const LambdaTree::Errors& errors, const std::string& command)
{
    if (!errors.empty())
        publish(makeErrorMessage(errorsJson(errors), command), true);
}

void Client::publishNodeValue(const std::string& path, bool refresh)
{
    // Retained::No and AtMostOnce are just the fallback: publishNode overrides both for a node
    // that is kept retained.
    publishNode(path, refresh, Retained::No, QoS::AtMostOnce);
}

// Refreshing, serializing and looking up the retained record happen under one lock, so they
// describe the same moment; the message is handed over after the lock is released. Pass `refresh`
// as false when the caller has just updated the node or wants the value as it stands.
bool Client::publishNode(const std::string& path, bool refresh, Retained retained, QoS qos)
{
    std::string payload;
    {
        std::lock_guard lock(m_treeMutex);
        // The errors of this refresh are not reported; whatever the tree holds afterwards is
        // published.
        if (refresh)
            m_tree.update(path);
        payload = dumpJson(m_tree.get(path));
        // A node kept retained goes out retained, with its own QoS.
        if (const auto kept = m_retainedNodes.find(path); kept != m_retainedNodes.end()) {
            retained = Retained::Yes;
            qos = kept->second;
        }
    }
    return publish(Message(path, payload, retained, qos), true);
}

// ---- get ----

void Client::handleLambdaTreeGet(const std::string& path, const Message&)
{
    // Errors go out first, then the value, which is published even when part of the update failed.
    // No second refresh is needed because the update has just run.
    LambdaTree::Errors errors;
    {
        std::lock_guard lock(m_treeMutex);
        errors = m_tree.update(path);
    }
    publishTreeErrors(errors, path);
    publishNodeValue(path, false);
}

std::string Client::handleLambdaTreeRpcGet(const std::string& path, const std::string&, const std::string& payload,
                                           const std::string&)
{
    if (Log::enabled(Log::Debug)) // masking parses the payload: only when it is shown
        log(Log::Debug, "Handling LambdaTree RPC '%s' '%s'", path.c_str(), loggablePayload(payload).c_str());
    // Held across both the update and the read, so the reply carries the value this update
    // produced. A failed reply carries the errors together with that value.
    std::lock_guard lock(m_treeMutex);
    const auto errors = m_tree.update(path);
    const auto value = m_tree.get(path);
    return errors.empty() ? makeRpcCompleted(value) : makeRpcFailed(errorsJson(errors), value);
}

// ---- set ----

void Client::handleLambdaTreeSet(const std::string& path, const Message& message)
{
    // An empty set changes nothing and acts as a read: the node is refreshed and published.
    if (message.payload.empty()) {
        publishLambdaTreeNode(path, Retained::No, QoS::AtMostOnce);
        return;
    }
    const std::string command = Utils::combinePath(path, "set");
    Payload read = takeReceived(message.payload);
    if (!read.json()) {
        publish(makeErrorMessage("Malformed json", command), true);
        return;
    }
    LambdaTree::Errors errors;
    {
        std::lock_guard lock(m_treeMutex);
        // The document is moved into the tree, so `read` must not be used after this line.
        errors = m_tree.set(path, std::move(read.document));
    }
    // The node is published after the errors whether or not the set succeeded, so subscribers see
    // what the tree really holds.
    publishTreeErrors(errors, command);
    log(Log::Debug, "Publishing node '%s'", path.c_str());
    publishAfterSet(path);
}

std::string Client::handleLambdaTreeRpcSet(const std::string& path, const std::string&, const std::string& payload,
                                           const std::string&)
{
    if (Log::enabled(Log::Debug)) // masking parses the payload: only when it is shown
        log(Log::Debug, "Handling LambdaTree RPC '%s' '%s'", path.c_str(), loggablePayload(payload).c_str());
    if (payload.empty()) {
        // This runs before the lock below is taken, since it locks the tree itself. It also
        // refreshes the node, so the value returned afterwards is current.
        publishLambdaTreeNode(path, Retained::No, QoS::AtMostOnce);
        std::lock_guard lock(m_treeMutex);
        return makeRpcCompleted(m_tree.get(path));
    }
    Payload read = takeReceived(payload);
    if (!read.json())
        return makeRpcFailed({{"description", "Malformed json"}}, nullptr);
    LambdaTree::Errors errors;
    {
        std::lock_guard lock(m_treeMutex);
        errors = m_tree.set(path, std::move(read.document));
    }
    // Publishing refreshes the node, so the value read below comes from the tree after the set
    // rather than from the caller's payload. The lock is taken anew for that read.
    publishAfterSet(path);
    std::lock_guard lock(m_treeMutex);
    const auto value = m_tree.get(path);
    return errors.empty() ? makeRpcCompleted(value) : makeRpcFailed(errorsJson(errors), value);
}

// ---- monitor ----

Client::MonitorRequest Client::parseMonitorRequest(const std::string& payload) const
{
    MonitorRequest request;
    if (payload.empty())
        return request;  // activate, nothing skipped
    const Payload read = takeReceived(payload);
    if (!read.json()) {
        request.error = "Malformed json";
        return request;
    }
    const nlohmann::json& body = read.document;
    // The order of the tests matters: reading an absent key from a const JSON object is not
    // allowed, so contains() has to come before the index.
    if (!body.is_object() || !body.contains("active") || !body["active"].is_boolean()) {
        request.error = "'active' must be boolean";
        return request;
    }
    request.active = body["active"].get<bool>();
    // The board flavour has no skip period.
    if (m_flavour == Flavour::Standard && body.contains("skipChangesForMs")
        && body["skipChangesForMs"].is_number_unsigned())
        request.skipMs = std::min(body["skipChangesForMs"].get<uint64_t>(), kMaxSkipMs);
    // A negative, fractional or non-numeric skipChangesForMs is no error; the default period
    // stays. A period longer than a year is cut to 31,536,000,000 ms.
    return request;
}

void Client::logMonitorRequest(const std::string& path, const MonitorRequest& request) const
{
    const char* verb = request.active ? "enable" : "disable";
    if (m_flavour == Flavour::Board)
        log(Log::Info, "Requested monitor %s '%s'", verb, path.c_str());
    else
        log(Log::Info, "Requested monitor %s '%s' (skipChangesForMs=%zums)", verb, path.c_str(),
            static_cast<size_t>(request.skipMs));
}

// Returns true when a new connection to the tree was made, which tells handleLambdaTreeMonitor to
// publish the starting value. For a path already monitored, the board flavour keeps the old
// connection and returns false, while the standard one replaces it so that the new skip period
// applies.
bool Client::startMonitor(const std::string& path, uint64_t skipMs)
{
    const bool board = m_flavour == Flavour::Board;
    std::lock_guard lock(m_treeMutex);
    if (auto it = m_monitors.find(path); it != m_monitors.end()) {
        if (board) {
            log(Log::Warning, "Monitor '%s' already enabled", path.c_str());
            return false;
        }
        log(Log::Warning, "Monitor '%s' already enabled. Disabling", path.c_str());
        // Disconnect before erasing: the entry holds the id of the old callback, and a callback
        // left connected would publish beside the new one.
        m_tree.disconnect(path, static_cast<int>(it->second));
        m_monitors.erase(it);
    }
    log(Log::Info, "Activating monitor for '%s'", path.c_str());
    int id = 0;
    if (board) {
        // No throttle: every notification is published.
        id = m_tree.connect(path, [this, path] {
            log(Log::Info, "Notified of change under %s", path.c_str());
            queueChange(path, false);
        });
    } else {
        // Each monitor throttles on its own last publication; the first change
        // always goes out, and without a skip period every change does.
        auto last = std::make_shared<std::atomic<int64_t>>(-1);
        // The cap in parseMonitorRequest keeps this product near 3.2e16, well inside the range of
        // int64_t.
        const int64_t skipNs = static_cast<int64_t>(skipMs) * 1000000;
        // Copies of this callback share one `last` through the shared pointer, and it is atomic
        // because changes may be signalled on different threads.
        id = m_tree.connect(path, [this, path, skipNs, last] {
            const int64_t now = nowNs();
            const int64_t previous = last->load();
            // With a skip period of 200 ms and changes at 0, 150 and 250 ms, the first passes
            // because `last` is still -1, the second is dropped and the third passes. A change at
            // exactly 200 ms is dropped too.
            if (skipNs > 0 && previous >= 0 && skipNs >= now - previous)
                return;
            last->store(now);
            log(Log::Debug, "Notified of change under %s. Notifying!", path.c_str());
            // One waiting entry can stand for several changes, because the change thread reads the
            // node again when it publishes.
            queueChange(path, true);
        });
    }
    m_monitors[path] = static_cast<unsigned>(id);
    return true;
}

// Stopping a monitor that is not running is harmless. `warnInactive` matters for the board flavour
// alone: the command handler passes true, the RPC handler false.
void Client::stopMonitor(const std::string& path, bool warnInactive)
{
    if (m_flavour == Flavour::Standard)
        log(Log::Info, "Stopping monitor '%s'", path.c_str());
    std::lock_guard lock(m_treeMutex);
    auto it = m_monitors.find(path);
    if (it == m_monitors.end()) {
        if (m_flavour == Flavour::Board && warnInactive)
            log(Log::Warning, "Monitor '%s' already disabled", path.c_str());
        return;
    }
    if (m_flavour == Flavour::Board)
        log(Log::Info, "Stopping monitor '%s'", path.c_str());
    m_tree.disconnect(path, static_cast<int>(it->second));
    m_monitors.erase(it);
}

void Client::handleLambdaTreeMonitor(const std::string& path, const Message& message)
{
    const MonitorRequest request = parseMonitorRequest(message.payload);
    if (!request.error.empty()) {
        publish(makeErrorMessage(request.error, Utils::combinePath(path, "monitor")), true);
        return;
    }
    logMonitorRequest(path, request);
    if (!request.active) {
        stopMonitor(path, true);
        return;
    }
    if (startMonitor(path, request.skipMs))
        publishNodeValue(path, false);  // a new monitor starts with the current value
}

std::string Client::handleLambdaTreeRpcMonitor(const std::string& path, const std::string&,
                                               const std::string& payload, const std::string&)
{
    const MonitorRequest request = parseMonitorRequest(payload);
    if (!request.error.empty())
        return makeRpcFailed({{"description", request.error}}, nullptr);
    logMonitorRequest(path, request);
    if (!request.active) {
        stopMonitor(path, false);
        return makeRpcCompleted({{"active", false}});
    }
    // Unlike the command, the RPC does not publish the current value and ignores the result, so a
    // repeated request on the board flavour also answers active. The standard reply returns the
    // period after the cap.
    startMonitor(path, request.skipMs);
    if (m_flavour == Flavour::Board)
        return makeRpcCompleted({{"active", true}});
    return makeRpcCompleted({{"active", true}, {"skipChangesForMs", request.skipMs}});
}

// Change notices come on whatever thread signals them, often with that
// thread's own locks held; the node is re-read and published from the
// client's change thread instead, so the tree lock is never taken there.
void Client::queueChange(const std::string& path, bool coalesce)
{
    std::lock_guard lock(m_changeMutex);
    // Checked under the same lock that sets it, so no thread can be started once
    // stopChangePublisher has taken the handle away.
    if (m_changeStop)
        return;
    if (!coalesce || std::find(m_changeQueue.begin(), m_changeQueue.end(), path) == m_changeQueue.end())
        m_changeQueue.push_back(path);
    // The thread starts with the first change, so a client without monitored changes never has
    // one.
    if (!m_changeThread.joinable())
        m_changeThread = std::thread([this] { runChangePublisher(); });
    m_changeWake.notify_one();
}

void Client::runChangePublisher()
{
    std::unique_lock lock(m_changeMutex);
    for (;;) {
        // The predicate covers spurious wakeups as well as changes queued before the wait began.
        // On a stop, paths still waiting are not published.
        m_changeWake.wait(lock, [&] { return m_changeStop || !m_changeQueue.empty(); });
        if (m_changeStop)
            return;
        const std::string path = m_changeQueue.front();
        m_changeQueue.pop_front();
        // Publishing without the queue lock keeps signalling threads from waiting on the broker.
        // The path has already left the queue, so a change that arrives meanwhile is queued again
        // and not lost.
        lock.unlock();
        try {
            // The queue carries paths without values, so the node is refreshed here. An exception
            // leaving the thread function would end the process, hence the catch.
            publishNodeValue(path, true);
        } catch (const std::exception& e) {
            log(Log::Warning, "Monitor of '%s' failed: %s", path.c_str(), e.what());
        }
        lock.lock();
    }
}

// Must not be called from the change thread, which cannot join itself. A second call finds no
// thread to join and returns.
void Client::stopChangePublisher()
{
    std::thread worker;
    {
        std::lock_guard lock(m_changeMutex);
        m_changeStop = true;
        // The handle is moved out so that the join happens without the lock; the worker needs that
        // lock to wake and see the stop flag.
        worker = std::move(m_changeThread);
    }
    m_changeWake.notify_all();
    if (worker.joinable())
        worker.join();
}

} // namespace MQTT
