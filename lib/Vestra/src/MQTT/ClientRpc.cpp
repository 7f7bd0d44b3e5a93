// Request/response calls of MQTT::Client, both sides.
#include <chrono>
#include <future>

#include "MQTT/Client.h"
#include "MQTT/Schema.h"
#include "MQTT/Json.h"

namespace MQTT {

namespace {

// A call goes out on "<topic>/request/<id>" or "<topic>/request/<issuer>/<id>", and its answer
// comes back with "request" replaced by "response" and the rest unchanged. Both constants carry
// their slashes, so they match only a whole topic level with something allowed on either side,
// never a name such as "requests".
const std::string kRequest = "/request/";
const std::string kResponse = "/response/";

} // namespace

// ---- serving ----

bool Client::subscribeRpc(const std::string& name, RpcHandler handler)
{
    {
        std::lock_guard lock(m_tableMutex);
        // emplace leaves an existing entry alone: for a name registered twice, the first handler
        // stays until unsubscribeRpc removes it.
        m_rpcHandlers.emplace(name, std::move(handler));
    }
    if (!m_running)
        return true;
    // Two filters are needed because "+" stands for exactly one level: "+" takes requests with a
    // bare id, "+/+" those with an issuer before the id.
    const std::string prefix = internalTopic(name) + kRequest;
    if (logSwitch(&Config::getLogSubscriptions)) {
        log(Log::Debug, "Subscribing to rpc '%s'...", (prefix + "+/+").c_str());
        log(Log::Debug, "Subscribing to rpc '%s'...", (prefix + "+").c_str());
    }
    return connection().subscribe(prefix + "+", 0) && connection().subscribe(prefix + "+/+", 0);
}

bool Client::unsubscribeRpc(const std::string& name)
{
    {
        std::lock_guard lock(m_tableMutex);
        // A name that was not registered ends here with false, and the broker is not asked for
        // anything.
        if (m_rpcHandlers.erase(name) == 0)
            return false;
    }
    if (!m_running)
        return true;
    const std::string prefix = internalTopic(name) + kRequest;
    return connection().unsubscribe(prefix + "+") && connection().unsubscribe(prefix + "+/+");
}

// Splits an absolute topic into its parts. With the base "ulvo/tenvik" (11 characters),
// "ulvo/tenvik/pump/request/ui/7" is searched from index 12, where "/request/" is found at 16:
// name "pump", issuer "ui", id "7". Without the "ui/" level the issuer stays empty, which is
// valid; an empty name or id, or an empty issuer level as in "/request//7", gives an all-empty
// result.
Client::RpcData Client::parseRpcTopicRequest(const std::string& topic) const
{
    const std::string b = base();
    // The name starts after the base and its "/": "ulvo/tenvik2/..." is not
    // under the base "ulvo/tenvik".
    size_t start = 0;
    if (!b.empty()) {
        if (topic.compare(0, b.size(), b) != 0 || topic.size() <= b.size() || topic[b.size()] != '/')
            return {};
        start = b.size() + 1;
    }
    const size_t at = topic.find(kRequest, start);
    if (at == std::string::npos)
        return {};
    RpcData data;
    data.name = topic.substr(start, at - start);
    const std::string rest = topic.substr(at + kRequest.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        data.id = rest;
    } else {
        data.issuer = rest.substr(0, slash);
        data.id = rest.substr(slash + 1);
        if (data.issuer.empty())
            return {};
    }
    if (data.id.empty() || data.name.empty())
        return {};
    return data;
}

// Unlike the request form, the base is not removed: the name is the full topic that was called, as
// rpc() and the expected table hold it. Everything after "/response/" becomes the id, further
// slashes included.
Client::RpcData Client::parseRpcTopicResponse(const std::string& topic) const
{
    const size_t at = topic.find(kResponse);
    if (at == std::string::npos)
        return {};
    RpcData data;
    data.name = topic.substr(0, at);
    data.id = topic.substr(at + kResponse.size());
    return data;
}

// False means the topic is no request or no served name matches it; true means a reply was handed
// to publish, whether the handler succeeded or threw.
bool Client::handleReceivedRpcRequest(const Message& message)
{
    const RpcData request = parseRpcTopicRequest(message.topic);
    if (request.name.empty())
        return false;
    RpcHandler handler;
    {
        std::lock_guard lock(m_tableMutex);
        // The keys are used as filters, so one entry may serve several names; the handler is given
        // the concrete name from the topic.
        const auto it = firstMatch(m_rpcHandlers, request.name);
        if (it == m_rpcHandlers.end())
            return false;
        log(Log::Debug, "Detected RPC command '%s' with id '%s' from issuer '%s'", request.name.c_str(),
            request.id.c_str(), request.issuer.c_str());
        // Copied so that the handler runs without the table lock. That mutex is not recursive, and
        // a handler that registers or removes a call would otherwise block on it.
        handler = it->second;
    }
    std::string reply;
    try {
        reply = handler(request.name, message.payload, request.id);
    } catch (const std::exception& e) {
        // An exception becomes a failed reply, so the caller gets an answer at once instead of
        // waiting out its time limit.
        reply = makeRpcFailed({{"description", failureText(e)}}, nullptr);
    }
    const std::string issuer = request.issuer.empty() ? std::string() : request.issuer + "/";
    // The name is relative to the base, hence the internal publish. The issuer goes back in front
    // of the id: "pump/request/ui/7" is answered on "pump/response/ui/7", with the QoS of the
    // request.
    publish(Message(request.name + kResponse + issuer + request.id, reply, Retained::No, message.qos), true);
    return true;
}

void Client::refuse(const nlohmann::json& error, const std::string& topic, int qos)
{
    // Comes first, so the error is reported for every topic, also for those that turn out not to
    // be calls.
    reportFailure(error, topic);
    try {
        const RpcData call = parseRpcTopicRequest(topic);
        if (call.name.empty())
            return;
        {
            std::lock_guard lock(m_tableMutex);
            if (firstMatch(m_rpcHandlers, call.name) == m_rpcHandlers.end())
                return;
        }
        const std::string issuer = call.issuer.empty() ? std::string() : call.issuer + "/";
        answer(internalTopic(call.name + kResponse + issuer + call.id),
               makeRpcFailed({{"description", error}}, nullptr), qos, false);
    } catch (const std::exception& e) {
        Log::error("[%s::Client] Cannot answer the call '%s': %s", m_name.c_str(), topic.c_str(), e.what());
    }
}

std::string Client::makeRpcCompleted(const nlohmann::json& data)
{
    nlohmann::json reply = {{"completed", true}};
    // For JSON, empty() holds for null, {} and [] only; 0, false and "" are real results and are
    // kept in the reply.
    if (!data.empty())
        reply["data"] = data;
    return dumpJson(reply);
}

std::string Client::makeRpcFailed(const nlohmann::json& error, const nlohmann::json& data)
{
    nlohmann::json reply = {{"completed", false}};
    if (!data.empty())
        reply["data"] = data;
    if (!error.empty())
        reply["error"] = boundedError(error);
    return dumpJson(reply);
}

// ---- calling ----

bool Client::addExpected(const std::string& topic, bool external)
{
    // Held across the broker request so that subscriptions and
    // unsubscriptions of one topic reach the broker in table order.
    std::lock_guard order(m_expectedOrder);
    bool added = false;
    {
        std::lock_guard lock(m_tableMutex);
        auto [it, inserted] = m_expected.try_emplace(topic);
        if (external)
            it->second.external = true;
        else
            ++it->second.calls;
        // Only the first user of a topic subscribes it; later ones just add their mark or count to
        // the entry.
        added = inserted;
    }
    if (!added || !m_running)
        return true;
    const std::string filter = topic + kResponse + "+";
    if (logSwitch(&Config::getLogSubscriptions))
        log(Log::Debug, "Subscribing to expected rpc '%s'...", topic.c_str());
    return connection().subscribe(filter, 0);
}

bool Client::releaseExpected(const std::string& topic, bool external)
{
    std::lock_guard order(m_expectedOrder);
    {
        std::lock_guard lock(m_tableMutex);
        auto it = m_expected.find(topic);
        if (it == m_expected.end())
            return true;
        if (external)
            it->second.external = false;
        else if (it->second.calls > 0)
            --it->second.calls;
        // The subscription ends with its last user. With one outside request and one pending call,
        // the end of the call brings the count from 1 to 0, but the external mark keeps the topic
        // subscribed.
        if (it->second.external || it->second.calls > 0)
            return true;
        m_expected.erase(it);
    }
    if (!m_running)
        return true;
    return connection().unsubscribe(topic + kResponse + "+");
}

bool Client::subscribeExpectedRpc(const std::string& topic)
{
    return addExpected(topic, true);
}

bool Client::unsubscribeExpectedRpc(const std::string& topic)
{
    return releaseExpected(topic, true);
}

// Ids are five digits, 10000 to 99999, and unique among the pending calls of all topics, since the
// table is keyed by id alone. The lock also guards the random generator.
std::string Client::drawFreeId()
{
    // Under the call lock; an id in use by a pending call is drawn again.
    for (;;) {
        std::string id = std::to_string(m_ids(m_random));
        if (m_pendingCalls.count(id) == 0)
            return id;
    }
}

bool Client::handleReceivedRpcResponse(const Message& message)
{
    const RpcData response = parseRpcTopicResponse(message.topic);
    if (response.id.empty())
        return false;
    {
        std::lock_guard lock(m_tableMutex);
        if (firstMatch(m_expected, response.name) == m_expected.end())
            return false;
    }
    Handler completion;
    {
        std::lock_guard lock(m_callMutex);
        auto it = m_pendingCalls.find(response.id);
        // An id that is unknown, already given up, or pending for another topic completes nothing.
        // The message still counts as handled, because its topic is an expected one.
        if (it == m_pendingCalls.end() || it->second.topic != response.name) {
            log(Log::Debug, "Detected RPC response '%s' with unexpected id '%s', ignoring...", response.name.c_str(),
                response.id.c_str());
            return true;
        }
        // Copied out so that it can run after the lock is released. The copy shares ownership of
        // the slot, so it stays usable even if rpc() erases the entry meanwhile.
        completion = it->second.completion;
    }
    log(Log::Debug, "Detected RPC response '%s' with id '%s'", response.name.c_str(), response.id.c_str());
    completion(message);
    return true;
}

std::pair<bool, std::string> Client::rpc(const std::string& topic, const std::string& payload, unsigned int timeoutMs)
{
    // Shared by the call and its completion: a response that arrives while
    // the call gives up still finds a live slot.
    auto slot = std::make_shared<std::promise<Message>>();
    auto result = slot->get_future();
    // The response topic and the pending id are both in place before the request is published; a
    // quick answer would otherwise find nobody waiting and be dropped.
    addExpected(topic, false);

    std::string id;
    {
        std::lock_guard lock(m_callMutex);
        id = drawFreeId();
        m_pendingCalls[id] = {topic, [slot](const Message& response) {
                                  try {
                                      slot->set_value(response);
                                  } catch (const std::future_error&) {
                                      // a duplicate response: the first one counts
                                  }
                              }};
    }
    // A request that was refused is not waited for: no answer can come.
    const bool sent =
        publish(Message(Utils::combinePath(topic, kRequest + id), payload, Retained::No, QoS::ExactlyOnce), false);
    // The time limit starts once publish has returned, and a limit of 0 only checks whether the
    // answer is already there.
    const bool answered =
        sent && result.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    {
        std::lock_guard lock(m_callMutex);
        // From here a late response is logged and ignored. This and the release below run on every
        // outcome, so a call that timed out or was not sent leaves no entry behind.
        m_pendingCalls.erase(id);
    }
    releaseExpected(topic, false);
    if (!answered)
        return {false, std::string()};
    // The future is known to be ready here, so get() does not block.
    return {true, result.get().payload};
}

} // namespace MQTT
