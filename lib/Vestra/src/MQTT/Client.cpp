#include "MQTT/Client.h"
#include "MQTT/Payload.h"
#include "MQTT/Schema.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>

#include "MQTT/Json.h"
#include "String.h"

namespace MQTT {

namespace {

constexpr int kRetryDelayMs = 2000;
constexpr auto kStopGrace = std::chrono::milliseconds(200);
constexpr auto kDisconnectWait = std::chrono::milliseconds(1000);

std::atomic<int> s_instances{0};

// Set while a handler of a received message runs on this thread: what it
// publishes is a reply, held while the link is down.
thread_local bool t_answering = false;
// The broker the message this thread answers came in on (brokerTag): its
// replies go back only there.
thread_local std::string t_answeringFor;

// Sets t_answeringFor for as long as it lives.
class AnsweringFor {
public:
    explicit AnsweringFor(std::string broker) : m_before(std::exchange(t_answeringFor, std::move(broker))) {}
    ~AnsweringFor() { t_answeringFor = std::move(m_before); }
    AnsweringFor(const AnsweringFor&) = delete;
    AnsweringFor& operator=(const AnsweringFor&) = delete;

private:
    std::string m_before;
};

// The trees whose gets only read state, served on the reply lane.
constexpr const char* kReplyTrees[] = {"status", "info", "config"};

// Minimal-standard generator seed: wall-clock nanoseconds cut to 32 bits.
uint32_t clockSeed()
{
    const auto ns = std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
    const uint32_t seed = static_cast<uint32_t>(ns) % 2147483647u;
    return seed == 0 ? 1 : seed;
}

std::vector<std::string> levels(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t slash = text.find('/', start);
        out.push_back(text.substr(start, slash - start));
        if (slash == std::string::npos)
            return out;
        start = slash + 1;
    }
}

} // namespace

Client::Client(const std::string& defaultBase, const std::string& name, Flavour flavour)
    : m_name(name),
      m_instance(s_instances++),
      m_flavour(flavour),
      m_config(defaultBase, name),
      m_random(clockSeed()),
      m_held(name + "::Client",
             {.send =
                  [this](const Outgoing& message) {
                      const MQTTOutbox::Result result =
                          offer(message.topic, message.payload, message.qos, message.retained, message.broker);
                      const bool connected = connection().isConnected();
                      // A reply refused for good is answered with why (an
                      // error refused is only logged).
                      if (Holdback::answersRefusal(result, connected) && message.topic != internalTopic("error")) {
                          const AnsweringFor answering(message.broker);
                          reportFailure(Holdback::refusedText(message.topic, result,
                                                              message.topic.size() + message.payload.size()),
                                        message.topic);
                      }
                      return Holdback::offerOf(result, connected);
                  },
              .ready = [this] { return connection().isConnected(); },
              .broker = [this] { return connection().brokerTag(); }}),
      m_link(name + "::Client",
             Link::Hooks{.login = [this] {
                             m_departure.begin();
                             const Config config = getConfig();
                             return Link::Login{config.getUrl(), config.getUsername(), config.getPassword()};
                         },
                         .topics = [this] { return rememberedTopics(); },
                         .connected = [this] { onConnected(); },
                         .disconnected = [this] { onDisconnected(); },
                         .restarting = {},
                         .received = [this](const std::string& topic, const std::string& payload, int qos,
                                            bool retained) { queueReceived(topic, payload, qos, retained); },
                         .will = [this]() -> std::optional<Link::Will> {
                             std::lock_guard lock(m_configMutex);
                             if (!m_will)
                                 return std::nullopt;
                             return Link::Will{Utils::combinePath(m_config.getBase(), m_will->topic), m_will->payload,
                                               toMqttQos(m_will->qos), m_will->retained == Retained::Yes};
                         },
                         .givenUp = [this](const std::string& topic, std::size_t bytes) {
                             reportFailure(MQTTOutbox::givenUpText(bytes), topic);
                         }},
             kRetryDelayMs)
{
}

Client::~Client()
{
    close();  // the handlers use the members below
    stopChangePublisher();
    {
        std::lock_guard lock(m_threadMutex);
        m_closing = true;
    }
    joinSubscriptionThread();
}

// ---- configuration and life cycle ----

bool Client::setConfig(const Config& config)
{
    bool reconnect = false;
    {
        std::lock_guard lock(m_configMutex);
        // Compared by entries: a configuration whose levels disagree has no
        // JSON form, and this call always succeeds.
        if (m_config.sameSettings(config))
            return true;
        reconnect = !m_config.sameConnection(config) && m_running;
        if (!reconnect)
            m_config = config;
    }
    // What the client logs is read at every use; the link's own trace is
    // switched here. A new connection is made only for new connection
    // settings: requests published while it is down are never delivered.
    connection().setTraceSubscriptions(config.getLogSubscriptions());
    if (reconnect) {
        // Replies made between the stop and the new connection are held.
        m_restarting = true;
        // The stop's last words go out under the settings being left: the
        // broker and base left say the service is gone there.
        stop();
        {
            std::lock_guard lock(m_configMutex);
            m_config = config;
        }
        start();
        m_restarting = false;
    }
    return true;
}

Config Client::getConfig() const
{
    std::lock_guard lock(m_configMutex);
    return m_config;
}

std::string Client::base() const
{
    std::lock_guard lock(m_configMutex);
    return m_config.getBase();
}

bool Client::logSwitch(bool (Config::*getter)() const) const
{
    std::lock_guard lock(m_configMutex);
    return (m_config.*getter)();
}

void Client::setWill(Message will)
{
    std::lock_guard lock(m_configMutex);
    m_will = std::move(will);
}

void Client::observerAttach(std::shared_ptr<Observer> observer)
{
    m_observers.push_back(std::move(observer));
}

void Client::notify(const Signal<>& signal, void (Observer::*event)())
{
    signal.emit();
    for (const auto& observer : m_observers)
        ((*observer).*event)();
}

void Client::start()
{
    std::lock_guard life(m_lifeMutex);
    if (m_running)
        return;
    log(Log::Info, "Starting...");
    notify(starting, &Observer::onStarting);
    m_running = true;

    // Clients of one process must not share an id, or the broker would keep
    // dropping one for the other.
    std::string clientId = Utils::getProcessId();
    if (m_instance > 0)
        clientId.append("-").append(std::to_string(m_instance));
    const Config config = getConfig();
    log(Log::Info, "Connecting to broker:%s with clientId: %s).", maskedUrl(config.getUrl()).c_str(), clientId.c_str());
    connection().setClientId(clientId);
    connection().setKeepAlive(static_cast<int>(config.getKeepAlive()));
    connection().setTraceSubscriptions(config.getLogSubscriptions());
    // The link reads the login at every attempt and retries until stop.
    connection().start();
    log(Log::Info, "Started!");
}

void Client::stop()
{
    std::lock_guard life(m_lifeMutex);
    if (!m_running)
        return;
    log(Log::Info, "Stopping...");
    // No retry from here on; one under way is waited for. What the stopping
    // handlers publish meanwhile still goes out on the connection, as its
    // last publications: nothing other threads publish from here on
    // overtakes their status saying the service is gone.
    connection().holdRetries();
    m_departure.seal();
    notify(stopping, &Observer::onStopping);
    std::this_thread::sleep_for(kStopGrace);
    m_running = false;
    // The link waits for an attempt under way and connects no more; a start
    // right after opens a new connection (bounded: this may run on the
    // library's callback thread).
    connection().stop(static_cast<int>(kDisconnectWait.count()));
    log(Log::Info, "Stopped!");
}

void Client::close()
{
    stop();
    m_link.stop(0);
    joinSubscriptionThread();
    const size_t dropped = m_inbox.close();
    if (dropped > 0)
        log(Log::Warning, "%zu received message(s) dropped at the end", dropped);
    m_held.close();
}

// The link is stopped: no connection starts another one. A closed client
// leaves no thread behind, even one its owners keep alive to the end.
void Client::joinSubscriptionThread()
{
    std::thread last;
    {
        std::lock_guard lock(m_threadMutex);
        // Closed from that thread itself: the destructor joins it.
        if (m_subscriptionThread.get_id() == std::this_thread::get_id())
            return;
        last = std::move(m_subscriptionThread);
    }
    if (last.joinable())
        last.join();
}

bool Client::isConnected() const
{
    return connection().isConnected();
}

// ---- connection events ----

void Client::onConnected()
{
    log(Log::Info, "Connected to broker: '%s'", maskedUrl(getConfig().getUrl()).c_str());
    // What waited for the link goes first, in order.
    m_held.flush();
    startSubscriptionThread();
}

void Client::startSubscriptionThread()
{
    std::thread previous;
    {
        std::lock_guard lock(m_threadMutex);
        if (m_closing || !m_running)
            return;
        previous = std::move(m_subscriptionThread);
        m_subscriptionThread = std::thread([this] { runSubscriptions(); });
    }
    if (previous.joinable())
        previous.join();
}

// What the link subscribes after every connection.
std::vector<std::string> Client::rememberedTopics()
{
    const std::string b = base();
    const bool trace = logSwitch(&Config::getLogSubscriptions);
    std::vector<std::string> topics;
    std::lock_guard lock(m_tableMutex);
    // shown: what the trace line names, the topic itself unless given.
    auto add = [&](const char* what, const std::string& topic, const std::string* shown = nullptr) {
        if (!m_running)
            return false;
        if (trace)
            log(Log::Debug, what, (shown ? *shown : topic).c_str());
        topics.push_back(topic);
        return true;
    };
    for (const auto& [topic, handler] : m_externalCommands)
        if (!add("Subscribing to external command '%s'...", topic))
            return {};
    for (const auto& [name, handler] : m_internalCommands)
        if (!add("Subscribing to command '%s'...", Utils::combinePath(b, name)))
            return {};
    for (const auto& [name, handler] : m_rpcHandlers)
        for (const char* form : {"/request/+", "/request/+/+"})
            if (!add("Subscribing to rpc '%s'...", Utils::combinePath(b, name) + form))
                return {};
    for (const auto& [topic, expected] : m_expected)
        if (!add("Subscribing to expected rpc '%s'...", topic + "/response/+", &topic))
            return {};
    return topics;
}

void Client::runSubscriptions()
{
    log(Log::Info, "Subscriptions thread started!");
    // The tree's names become table entries once per client; later
    // connections subscribe them with the rest.
    bool first = false;
    {
        std::lock_guard lock(m_tableMutex);
        first = !m_treeRegistered && m_running;
        m_treeRegistered = m_treeRegistered || first;
    }
    if (first)
        updateLambdaTreeSubscriptions("", false);

    log(Log::Info, "Subscriptions thread ended!");
    notify(connected, &Observer::onConnected);
}

void Client::onDisconnected()
{
    log(Log::Info, "Disconnected from broker.");
    notify(disconnected, &Observer::onDisconnected);
}

// ---- commands and dispatch ----

bool Client::subscribeCommand(const std::string& name, Handler handler, bool internal)
{
    {
        std::lock_guard lock(m_tableMutex);
        (internal ? m_internalCommands : m_externalCommands).emplace(name, std::move(handler));
    }
    if (!m_running)
        return true;
    const std::string topic = internal ? internalTopic(name) : name;
    if (logSwitch(&Config::getLogSubscriptions))
        log(Log::Debug, "Subscribing to command '%s'...", topic.c_str());
    return connection().subscribe(topic, 0);
}

bool Client::unsubscribeCommand(const std::string& name, bool internal)
{
    {
        std::lock_guard lock(m_tableMutex);
        if ((internal ? m_internalCommands : m_externalCommands).erase(name) == 0)
            return false;
    }
    if (!m_running)
        return true;
    return connection().unsubscribe(internal ? internalTopic(name) : name);
}

bool Client::dispatchCommand(const Message& message, bool internal)
{
    const std::string topic = internal ? removeTopicPart(message.topic, base()) : message.topic;
    Handler handler;
    {
        std::lock_guard lock(m_tableMutex);
        const auto& table = internal ? m_internalCommands : m_externalCommands;
        const auto it = firstMatch(table, topic);
        if (it == table.end())
            return false;
        log(Log::Debug, internal ? "Detected internal command '%s'" : "Detected command '%s'", it->first.c_str());
        handler = it->second;
    }
    Message relative = message;
    relative.topic = topic;
    handler(relative);  // an empty handler throws bad_function_call: reported like any failure
    return true;
}

std::chrono::steady_clock::time_point Client::lastReceived() const
{
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_lastReceived.load()));
}

void Client::queueReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    m_lastReceived = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string broker = connection().brokerTag();
    const AnsweringFor answering(broker);
    // A payload past the bound is answered before it is copied anywhere; a
    // check of its size reads none of it.
    if (payload.size() > MaxPayloadBytes) {
        refuse(readPayload(payload).problem(), topic, qos);
        return;
    }
    // Never waits: a library thread held here would also hold the
    // acknowledgements of what the handlers publish.
    const std::string relative = removeTopicPart(topic, base());
    const auto admission = m_inbox.offer(
        relative, payload.size(),
        [this, topic, payload, qos, retained, broker] {
            const AnsweringFor answering(broker);
            onMessageReceived(topic, payload, qos, retained);
        },
        [this, topic, qos, broker](const std::string& what) {
            const AnsweringFor answering(broker);
            refuse(what, topic, qos);
        },
        isQuick(relative));
    if (admission != Inbox::Admission::Taken)
        refuse("Too many messages waiting", topic, qos);
}

void Client::reportFailure(const nlohmann::json& error, const std::string& topic)
{
    try {
        const Message message = makeErrorMessage(error, topic);
        answer(internalTopic(message.topic), message.payload, toMqttQos(message.qos),
               message.retained == Retained::Yes);
    } catch (const std::exception& e) {
        Log::error("[%s::Client] Cannot report a failure of topic '%s': %s", m_name.c_str(), topic.c_str(),
                   e.what());
    }
}

void Client::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    // Everything, the log lines included, is answered when it throws: the
    // worker goes on with the next message.
    t_answering = true;
    struct Done {
        ~Done() { t_answering = false; }
    } done;
    try {
        const Message message(topic, payload, retained ? Retained::Yes : Retained::No, fromMqttQos(qos));
        // Read once within its bounds before anything logs or walks it; the
        // handler it goes to takes this reading (takeReceived).
        ReceivedPayload received(message.payload, readPayload(message.payload));
        const Payload& read = received.read();
        // The board flavour's settings have no reception switch: always logged.
        if (Log::enabled(Log::Info) && (m_flavour == Flavour::Board || logSwitch(&Config::getLogReceived))) {
            const std::string shown = logSwitch(&Config::getLogPayload) ? " : " + read.loggable() : std::string();
            log(Log::Info, "%s message received (qos=%d): %s%s", retained ? "Retained" : "New", qos, topic.c_str(),
                shown.c_str());
        }
        if (read.refused()) {
            refuse(read.problem(), topic, qos);
            return;
        }
        if (dispatchCommand(message, true) || dispatchCommand(message, false) || handleReceivedRpcRequest(message)
            || handleReceivedRpcResponse(message))
            return;
        reportFailure("Unknown topic", topic);
    } catch (const std::exception& e) {
        refuse(failureText(e), topic, qos);
    } catch (...) {
        refuse("Unknown exception", topic, qos);
    }
}

Message Client::makeErrorMessage(const nlohmann::json& error, const std::string& topic) const
{
    const nlohmann::json body = {{"command", String::excerpt(topic)}, {"error", boundedError(error)}};
    log(Log::Warning, "Handling of topic '%s' failed: %s", body["command"].get_ref<const std::string&>().c_str(),
        dumpJson(body["error"]).c_str());
    return Message("error", dumpJson(body), Retained::No, QoS::AtMostOnce);
}

bool Client::publish(const Message& message, bool internal)
{
    const std::string topic = internal ? internalTopic(message.topic) : message.topic;
    const int qos = toMqttQos(message.qos);
    const bool retain = message.retained == Retained::Yes;
    if (t_answering)
        return answer(topic, message.payload, qos, retain);
    return offer(topic, message.payload, qos, retain) == MQTTOutbox::Result::Taken;
}

bool Client::answer(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    if (!m_running && !m_restarting)
        return offer(topic, payload, qos, retained, t_answeringFor) == MQTTOutbox::Result::Taken;
    // The client publishes an empty payload as it is.
    m_held.answer(Outgoing{.topic = topic,
                           .payload = payload,
                           .qos = qos,
                           .retained = retained,
                           .evenEmpty = true,
                           .broker = t_answeringFor});
    return true;
}

MQTTOutbox::Result Client::offer(const std::string& topic, const std::string& payload, int qos, bool retained,
                                 const std::string& broker)
{
    // Once stopping, a reply waits for the next connection and a notice is lost.
    const Departure::Pass pass = m_departure.pass();
    if (!pass.open())
        return MQTTOutbox::Result::NotConnected;
    const MQTTOutbox::Result result = connection().offer(topic, payload, qos, retained, broker);
    if (result != MQTTOutbox::Result::Taken)
        return result;  // logged by the connection; a reply is offered again
    // The board flavour's settings have no publication switch: always logged, at debug.
    const bool board = m_flavour == Flavour::Board;
    if (Log::enabled(board ? Log::Debug : Log::Info) && (board || logSwitch(&Config::getLogPublished))) {
        const std::string shown =
            logSwitch(&Config::getLogPayload) ? " : " + loggablePayload(payload) : std::string();
        log(board ? Log::Debug : Log::Info, "Publishing%s message (qos=%d): %s%s", retained ? " retained" : "", qos,
            topic.c_str(), shown.c_str());
    }
    return result;
}

// ---- topics ----

bool Client::topicMatch(std::string_view topic, std::string_view filter)
{
    if (topic == filter)
        return true;
    // Wildcards at the first level never match topics of the broker's own ($SYS...).
    if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#'))
        return false;
    // Level by level in place: this runs for every table entry a received
    // message is tried against, so nothing is copied.
    const auto levelEnd = [](std::string_view text, size_t start) {
        return std::min(text.find('/', start), text.size());
    };
    size_t t = 0;             // start of the topic's current level
    bool topicEnded = false;  // the topic has no level left
    for (size_t f = 0;;) {
        const size_t fEnd = levelEnd(filter, f);
        const std::string_view level = filter.substr(f, fEnd - f);
        const bool lastOfFilter = fEnd == filter.size();
        if (level == "#")
            return lastOfFilter;  // the parent level and everything below
        if (topicEnded)
            return false;
        const size_t tEnd = levelEnd(topic, t);
        if (level != "+" && level != topic.substr(t, tEnd - t))
            return false;
        const bool lastOfTopic = tEnd == topic.size();
        if (lastOfFilter)
            return lastOfTopic;
        f = fEnd + 1;
        topicEnded = lastOfTopic;
        t = tEnd + 1;
    }
}

std::string Client::removeTopicPart(const std::string& topic, const std::string& part)
{
    const size_t at = part.empty() || topic.empty() ? std::string::npos : topic.find(part);
    if (at == std::string::npos)
        return topic;
    std::string out = topic;
    out.erase(at, part.size());
    for (size_t pos; (pos = out.find("//")) != std::string::npos;)
        out.erase(pos, 1);
    if (!out.empty() && out[0] == '/')
        out.erase(0, 1);
    return out;
}

bool Client::isReplyTopic(const std::string& relative)
{
    const auto parts = levels(relative);
    if (parts.size() < 2 || std::find(std::begin(kReplyTrees), std::end(kReplyTrees), parts[0]) == std::end(kReplyTrees))
        return false;
    // <tree>[/<node>...]/get, or a call: <tree>[/<node>...]/get/request/<id>[/<issuer>]
    for (size_t i = 1; i < parts.size(); ++i)
        if (parts[i] == "get")
            return i + 1 == parts.size() || parts[i + 1] == "request";
    return false;
}

bool Client::isQuick(const std::string& relative) const
{
    if (m_quickTrees.empty() || !isReplyTopic(relative))
        return false;
    return m_quickTrees.count(relative.substr(0, relative.find('/'))) > 0;
}

void Client::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, "[" + m_name + "::Client] ", format, args);
    va_end(args);
}

} // namespace MQTT
