#include "MQTT/Service.h"

#include <cstdarg>
#include <memory>
#include <set>
#include <thread>

#include "MQTT/Json.h"
#include "MQTT/KeptBroker.h"
#include "MQTT/Login.h"
#include "String.h"
#include "Utils.h"

namespace MQTT {

namespace {

constexpr const char* CallMark = "/request/";
// The command a move undone is reported for.
constexpr const char* MoveCommand = "config/set";
// What a fallback at start, before anything connected, is reported for: no
// set was sent.
constexpr const char* StartCommand = "start";
// The owner's work after a connection, on the reply lane (no topic has '#').
constexpr const char* ConnectedJob = "#connected";

// Set while a handler runs on this lane thread: a restart it asks for waits
// until its answer is handed to the link, so the answer goes out on the
// connection its request came in on.
thread_local const Service* t_handling = nullptr;
thread_local bool t_restartAfterAnswer = false;

// Marks the handler under way on this thread for as long as it runs.
struct Handling {
    explicit Handling(const Service* service)
    {
        t_handling = service;
        t_restartAfterAnswer = false;
    }
    ~Handling() { t_handling = nullptr; }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
};

Service::Broker brokerFromJson(const nlohmann::json& settings)
{
    return {settings.value("url", ""), settings.value("username", ""), settings.value("password", ""),
            settings.value("base", "")};
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether name has pattern's levels, a "+" level standing for any one level.
bool matches(std::string_view pattern, std::string_view name)
{
    while (true) {
        const size_t p = pattern.find('/'), n = name.find('/');
        const std::string_view level = pattern.substr(0, p);
        if (level != "+" && level != name.substr(0, n))
            return false;
        if (p == std::string_view::npos || n == std::string_view::npos)
            return p == n;
        pattern.remove_prefix(p + 1);
        name.remove_prefix(n + 1);
    }
}

std::set<std::string> replyNames(const Service::Commands& commands)
{
    std::set<std::string> names{ConnectedJob};
    for (const auto& [name, command] : commands)
        if (command.lane == Service::Lane::Reply)
            names.insert(name);
    return names;
}

} // namespace

const nlohmann::json& Request::document() const
{
    static const nlohmann::json null;
    if (payload.kind == Payload::Kind::Empty)
        return null;
    if (!payload.json())
        throw PayloadError(payload.problem());
    return payload.document;
}

std::string Request::base() const
{
    for (const std::string& tail : {"/" + name + CallMark + id, "/" + name})
        if (endsWith(topic, tail))
            return topic.substr(0, topic.size() - tail.size());
    return {};
}

Service::Service(std::string name, Commands commands, Hooks hooks, int retryMs, Inbox::Bounds commandLane)
    : m_name(std::move(name)),
      m_commands(std::move(commands)),
      m_hooks(std::move(hooks)),
      m_held(m_name, {.send = [this](const Outgoing& message) { return offer(message); },
                      .ready = [this] { return m_link.isConnected(); },
                      .broker = [this] { return m_link.brokerTag(); }}),
      m_trial(BrokerTrial::boundFor(retryMs),
              [this](const nlohmann::json& tried, const nlohmann::json& back, BrokerTrial::PutBack put) {
                  undoMove(brokerFromJson(tried), brokerFromJson(back), put);
              }),
      m_inbox(replyNames(m_commands), Inbox::Bounds{}, commandLane),
      m_link(m_name,
             {.login = [this] {
                  const Broker broker = m_hooks.broker();
                  {
                      std::lock_guard lock(m_brokerLock);
                      m_connectedWith = broker;
                  }
                  m_departure.begin();
                  if (m_hooks.undoMove)
                      m_trial.trying(sectionOf(broker));
                  return Link::Login{broker.url, broker.username, broker.password};
              },
              .topics = [this] { return topics(m_commands, base()); },
              .connected = [this] { onConnected(); },
              .disconnected = {},
              .restarting = [this] { beforeRestart(); },
              .received = [this](const std::string& topic, const std::string& payload, int qos,
                                 bool retained) { received(topic, payload, qos, retained); },
              .will = [this] { return will(); },
              .givenUp = [this](const std::string& topic,
                                std::size_t bytes) { answerError(MQTTOutbox::givenUpText(bytes), topic); }},
             retryMs)
{
}

Service::~Service()
{
    close();
}

nlohmann::json Service::sectionOf(const Broker& broker)
{
    return {{"url", broker.url}, {"username", broker.username}, {"password", broker.password}, {"base", broker.base}};
}

std::string Service::clientId(const std::string& program)
{
    return program + Utils::getProcessId();
}

void Service::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, "[" + m_name + "] ", format, args);
    va_end(args);
}

std::string Service::base() const
{
    return m_hooks.broker().base;
}

std::optional<Link::Will> Service::will()
{
    if (!m_hooks.will)
        return std::nullopt;
    const std::optional<Outgoing> message = m_hooks.will();
    if (!message)
        return std::nullopt;
    m_departure.watch(message->topic);
    return Link::Will{Utils::combinePath(base(), message->topic), message->payload, message->qos, message->retained};
}

std::string Service::connectionBase() const
{
    {
        std::lock_guard lock(m_brokerLock);
        if (m_connectedWith)
            return m_connectedWith->base;
    }
    return base();
}

std::vector<std::string> Service::topics(const Commands& commands, const std::string& base)
{
    std::vector<std::string> topics;
    // Plain topics first, then the calls' (a call's key may already end
    // with CallTopics when it shares its name with a plain command).
    for (const auto& [name, command] : commands)
        if (!command.call || command.alsoPlain)
            topics.push_back(Utils::combinePath(base, name));
    for (const auto& [name, command] : commands)
        if (command.call)
            topics.push_back(Utils::combinePath(base, name) + (endsWith(name, CallTopics) ? "" : CallTopics));
    return topics;
}

Service::Commands::const_iterator Service::find(const std::string& name) const
{
    const auto found = m_commands.find(name);
    if (found != m_commands.end())
        return found;
    for (auto entry = m_commands.begin(); entry != m_commands.end(); ++entry)
        if (entry->first.find('+') != std::string::npos && matches(entry->first, name))
            return entry;
    return m_commands.end();
}

// --- life cycle ---------------------------------------------------------------

void Service::keepBrokerBeside(const std::string& settingsFile)
{
    static const Schema table(connectionRules(""));
    m_trial.keepIn(KeptBroker::pathFor(settingsFile), KeptBroker::Block{.table = table});
}

void Service::start(const std::string& clientId)
{
    log(Log::Info, "Connecting to MQTT broker %s (clientId=%s).", maskedUrl(m_hooks.broker().url).c_str(),
        clientId.c_str());
    m_link.setClientId(clientId);
    m_link.start();
}

void Service::stop(int waitMs)
{
    // The retained status must not say the service runs once it is gone.
    if (m_link.isRunning() && m_link.isConnected())
        leave();
    m_link.stop(waitMs);
}

void Service::leave(const std::function<void()>& last)
{
    // Nothing another thread publishes from here on overtakes the leaving
    // message: a status made at connection or by a timer would say the
    // service runs where it is gone.
    m_departure.seal();
    if (last)
        last();
    if (!m_hooks.will)
        return;
    const std::optional<Outgoing> message = m_hooks.will();
    if (!message)
        return;
    // Under the base the connection was made with (the broker's will is
    // there) and every other one a status went out under meanwhile (a set
    // of a new base, answered before the move).
    std::set<std::string> bases = m_departure.statusBases();
    bases.insert(connectionBase());
    for (const std::string& base : bases) {
        const Outgoing left{message->topic, message->payload, message->qos, message->retained, false, base};
        logPublishing(left, topicOf(left));
        m_link.publish(topicOf(left), left.payload, left.qos, left.retained);
    }
}

void Service::beforeRestart()
{
    // Leaving for other broker settings (a move, its undo, a fallback): the
    // place left keeps the will's message, as after an orderly stop, since
    // the orderly disconnect makes the broker drop the will; last, after the
    // owner's own words. The link's restart waits for the broker to
    // acknowledge it before it disconnects.
    const Broker now = m_hooks.broker();
    bool leaving = false;
    {
        std::lock_guard lock(m_brokerLock);
        leaving = m_connectedWith && !(*m_connectedWith == now);
    }
    if (leaving && m_link.isConnected())
        leave(m_hooks.restarting);
    else if (m_hooks.restarting)
        m_hooks.restarting();
}

bool Service::restartIfBrokerChanged()
{
    const Broker now = m_hooks.broker();
    {
        std::lock_guard lock(m_brokerLock);
        // No attempt yet: the first one reads the settings as they are now.
        if (!m_connectedWith || *m_connectedWith == now)
            return false;
    }
    if (!m_link.isRunning())
        return false;  // the next start reads them
    log(Log::Info, "The broker settings changed: reconnecting.");
    if (t_handling == this)
        t_restartAfterAnswer = true;  // see run()
    else
        m_link.restart();
    return true;
}

void Service::close()
{
    m_link.stop(0);
    m_trial.stop();
    m_inbox.close();
    m_held.close();
}

void Service::undoMove(const Broker& tried, const Broker& back, BrokerTrial::PutBack put)
{
    // Decided now, in turn with the sets: a connection that came up with
    // the settings tried, or a newer set in force, ends the trial.
    std::lock_guard move(m_moveLock);
    if (!m_trial.undoDue(sectionOf(tried), sectionOf(m_hooks.broker())))
        return;
    const std::string why = m_trial.reason(sectionOf(tried), sectionOf(back));
    log(Log::Warning, "%s.", why.c_str());
    std::string unsaved;
    try {
        unsaved = m_hooks.undoMove(back, put);
    } catch (const std::exception& e) {
        log(Log::Error, "Going back to the former broker settings failed: %s", failureText(e).c_str());
    }
    // Held until the link is back, then published under the base put back,
    // on the broker put back only.
    const std::string command = Utils::combinePath(back.base, put == BrokerTrial::PutBack::InForce ? StartCommand
                                                                                                    : MoveCommand);
    const std::string broker = brokerTag(back.url, back.username);
    answerError(why, command, broker);
    if (!unsaved.empty())  // logged there too
        answerError("The broker settings put back are in force but were not saved: " + unsaved, command, broker);
    restartIfBrokerChanged();
}

Service::QuietEnd Service::awaitQuiet(Clock::time_point asked, Clock::time_point latest, bool afterSet)
{
    for (;;) {
        if (!m_link.isRunning())
            return QuietEnd::Stopping;
        const auto now = Clock::now();
        if (now >= latest)
            return QuietEnd::Reached;
        if (afterSet && m_inbox.pending(MoveCommand) > 1)
            return QuietEnd::SetWaiting;
        auto due = asked;
        if (afterSet) {
            const auto received = Clock::time_point(Clock::duration(m_lastReceived.load()));
            due = std::min(std::max(asked, received) + MoveQuiet, latest);
        }
        // The answers made here leave here too: none held or on its way in
        // another thread's flush (the link's own wait before it disconnects
        // covers only what it was handed), none unsent in the link. A link
        // that is down takes none now, and its next attempt reads the new
        // settings anyway.
        const bool left = (m_held.settled() && m_link.unsent() == 0) || !m_link.isConnected();
        if (now >= due && left)
            return QuietEnd::Reached;
        const Clock::duration wait = now < due ? due - now : std::chrono::milliseconds(5);
        std::this_thread::sleep_for(std::min<Clock::duration>(wait, std::chrono::milliseconds(50)));
    }
}

void Service::restartWhenQuiet(const Command& command)
{
    const auto asked = Clock::now();
    if (command.lane != Lane::Command) {
        awaitQuiet(asked, asked + MoveQuiet, false);
        m_link.restart();
        return;
    }
    if (!m_restartOwed)
        m_restartAskedAt = asked;
    switch (awaitQuiet(asked, m_restartAskedAt + MoveQuietLatest, true)) {
    case QuietEnd::Stopping:
        m_restartOwed = false;
        return;  // the next start reads the settings
    case QuietEnd::SetWaiting:
        // Came in on this connection: another set is answered here and
        // restarts after its answer; anything else restarts first.
        m_restartOwed = true;
        return;
    case QuietEnd::Reached:
        break;
    }
    restartOwed();
}

void Service::restartOwed()
{
    m_restartOwed = false;
    const Broker now = m_hooks.broker();
    {
        std::lock_guard lock(m_brokerLock);
        if (m_connectedWith && *m_connectedWith == now)
            return;  // a later set went back to the broker in use
    }
    m_link.restart();
}

void Service::onConnected()
{
    // What waited for the link goes first: the connection's own status and
    // settings come after, and are the ones retained.
    std::optional<Broker> with;
    {
        std::lock_guard lock(m_brokerLock);
        with = m_connectedWith;
    }
    if (m_hooks.undoMove && with)
        if (const std::string problem = m_trial.confirmed(sectionOf(*with)); !problem.empty())
            log(Log::Error, "%s", problem.c_str());
    m_held.flush();
    if (!m_hooks.connected)
        return;
    // The owner's hook reads its state under its own locks, which its other
    // threads hold while they publish: on the library's thread, which holds
    // the library's lock, that could wait for good. It runs on the reply
    // lane, while this connection is still up.
    const bool queued = m_inbox.post(ConnectedJob, [this] {
        if (!m_link.isConnected())
            return;  // the next connection publishes its own
        try {
            m_hooks.connected();
        } catch (const std::exception& e) {
            log(Log::Error, "Publishing the state after connecting failed: %s", failureText(e).c_str());
        }
    });
    if (!queued)
        log(Log::Warning, "The state after connecting is not published: the reply lane is full.");
}

// --- publishing ---------------------------------------------------------------

bool Service::publish(const Outgoing& message)
{
    if (!message.publishable())
        return true;
    const std::string base = baseOf(message);
    const std::string topic = Utils::combinePath(base, message.topic);
    const Departure::Pass pass = m_departure.pass();
    if (!pass.open()) {
        log(Log::Debug, "Not published on %s: the service is leaving this broker.", topic.c_str());
        return false;
    }
    logPublishing(message, topic);
    const bool taken = m_link.publish(topic, message.payload, message.qos, message.retained, message.broker);
    if (taken)
        m_departure.note(base, message.topic);
    return taken;
}

std::string Service::baseOf(const Outgoing& message) const
{
    return message.base.empty() ? base() : message.base;
}

std::string Service::topicOf(const Outgoing& message) const
{
    return Utils::combinePath(baseOf(message), message.topic);
}

void Service::logPublishing(const Outgoing& message, const std::string& topic) const
{
    if (Log::enabled(Log::Info))
        log(Log::Info, "Publishing %smessage (qos=%d) on %s : %s", message.retained ? "retained " : "", message.qos,
            topic.c_str(), loggablePayload(message.payload).c_str());
}

Holdback::Offer Service::offer(const Outgoing& message)
{
    const std::string base = baseOf(message);
    const std::string topic = Utils::combinePath(base, message.topic);
    // Once the service leaves this connection a reply waits for the next.
    const Departure::Pass pass = m_departure.pass();
    if (!pass.open())
        return Holdback::Offer::Later;
    // Tagged down to the link's outbox: a reply still there when the link
    // moves to another broker never goes out on it.
    const MQTTOutbox::Result result =
        m_link.offer(topic, message.payload, message.qos, message.retained, message.broker);
    // Logged once, when it goes: a reply waiting for room is offered again.
    if (result == MQTTOutbox::Result::Taken) {
        logPublishing(message, topic);
        m_departure.note(base, message.topic);
    }
    const bool connected = m_link.isConnected();
    // A reply refused for good is answered with why (an error refused is
    // only logged).
    if (Holdback::answersRefusal(result, connected) && message.topic != m_hooks.error({}, {}).topic)
        answerError(Holdback::refusedText(topic, result, topic.size() + message.payload.size()), topic,
                    message.broker);
    return Holdback::offerOf(result, connected);
}

void Service::answer(const Outgoing& message)
{
    if (!message.publishable())
        return;
    if (!m_link.isRunning() && !m_link.isConnected())
        return;  // stopped: nobody is there to answer
    m_held.answer(message);
}

void Service::answerError(const std::string& what, const std::string& topic, const std::string& broker)
{
    // A call's topic holds the caller's id: it may be long, and so may a
    // value the error text quotes. The answer carries a bounded part of each.
    const std::string command = String::excerpt(topic);
    const std::string text = String::excerpt(what, String::ErrorTextBytes);
    log(Log::Warning, "Command %s failed: %s", command.c_str(), text.c_str());
    Outgoing error = m_hooks.error(text, command);
    error.broker = broker;
    answer(error);
}

// --- commands -----------------------------------------------------------------

void Service::received(const std::string& topic, const std::string& text, int qos, bool retained)
{
    m_lastReceived = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string root = base() + "/";
    if (topic.compare(0, root.size(), root) != 0) {
        if (m_hooks.outside)
            m_hooks.outside(topic, m_link.brokerTag());
        else
            log(Log::Debug, "Ignored: %s is outside the base topic", topic.c_str());
        return;
    }
    std::string name = topic.substr(root.size());
    auto found = find(name);
    std::string id;
    if (found == m_commands.end() || (found->second.call && !found->second.alsoPlain)) {
        const size_t mark = name.find(CallMark);
        found = mark == std::string::npos ? m_commands.end() : findCall(name.substr(0, mark));
        if (found == m_commands.end()) {
            log(Log::Info, "%s message received (qos=%d) %s (%zu bytes)", retained ? "Retained" : "New", qos,
                topic.c_str(), text.size());
            answerError("Invalid topic", topic, m_link.brokerTag());
            return;
        }
        id = name.substr(mark + std::char_traits<char>::length(CallMark));
        name.resize(mark);
    }
    // A payload past the bound is refused before it is copied anywhere.
    auto request = std::make_shared<Request>(
        Request{topic, name, id, text.size() <= MaxPayloadBytes ? text : std::string(), {}, qos, retained});
    request->broker = m_link.brokerTag();
    const Command& command = found->second;
    // The library's thread only queues, within the lane's bounds (a payload
    // past the size bound is refused unread): a slow device must not hold
    // the broker link. A quick reply runs here when its lane is idle.
    const Inbox::Admission admission =
        m_inbox.offer(found->first, text.size(), [this, request, &command] { run(*request, command); }, {},
                      command.quick && command.lane == Lane::Reply);
    if (admission != Inbox::Admission::Taken) {
        log(Log::Info, "%s message received (qos=%d) %s (%zu bytes)", retained ? "Retained" : "New", qos,
            topic.c_str(), text.size());
        const std::string what =
            m_hooks.refusal ? m_hooks.refusal(admission, text.size()) : std::string(Inbox::refusal(admission));
        refuse(*request, what);
    }
}

Service::Commands::const_iterator Service::findCall(const std::string& name) const
{
    for (const std::string& key : {name + CallTopics, name}) {
        const auto found = find(key);
        if (found != m_commands.end() && found->second.call)
            return found;
    }
    return m_commands.end();
}

void Service::run(Request& request, const Command& command)
{
    // A restart a set left to the command behind it: only another set is
    // answered before it, so no device command holds a move.
    if (m_restartOwed && command.lane == Lane::Command && request.name != MoveCommand) {
        const auto now = Clock::now();
        awaitQuiet(now, now + MoveQuiet, false);
        restartOwed();
    }
    // A set and an undo of a move change the same settings: one at a time.
    std::unique_lock move(m_moveLock, std::defer_lock);
    if (request.name == MoveCommand)
        move.lock();
    try {
        // Read once within its bounds before anything logs or walks it.
        request.payload = command.read ? command.read(request.text) : readPayload(request.text);
        if (Log::enabled(Log::Info))
            log(Log::Info, "%s message received (qos=%d) %s : %s", request.retained ? "Retained" : "New",
                request.qos, request.topic.c_str(), request.payload.loggable().c_str());
        if (request.payload.refused())
            throw PayloadError(request.payload.problem());
        if (command.object)
            if (const auto fault = objectFault(request.payload))
                throw PayloadError(*fault);
        if (command.check && request.payload.json() && request.payload.document.is_object())
            if (const auto refusal = command.check(request.payload.document))
                throw std::invalid_argument(*refusal);
        log(Log::Debug, "Calling: %s", request.name.c_str());
        Outgoing reply = [&] {
            const Handling handling(this);
            return command.handler(request);
        }();
        answerFor(request, std::move(reply));
    } catch (const std::exception& e) {
        fail(request, failureText(e));
    } catch (...) {
        fail(request, "Unknown exception");
    }
    if (move.owns_lock())
        move.unlock();
    if (t_restartAfterAnswer || (m_restartOwed && command.lane == Lane::Command && request.name == MoveCommand)) {
        t_restartAfterAnswer = false;
        restartWhenQuiet(command);
    }
}

void Service::fail(const Request& request, const std::string& what)
{
    if (m_hooks.failed) {
        const std::string text = String::excerpt(what, String::ErrorTextBytes);
        log(Log::Warning, "Command %s failed: %s", String::excerpt(request.topic).c_str(), text.c_str());
        return answerFor(request, m_hooks.failed(request, text));
    }
    answerError(what, request.topic, request.broker);
}

void Service::refuse(const Request& request, const std::string& what)
{
    // Every refusal is the service's error; a call's caller, who waits on
    // its response topic, hears it there too, as the failure of a call.
    answerError(what, request.topic, request.broker);
    if (request.id.empty())
        return;
    if (m_hooks.failed)
        return answerFor(request, m_hooks.failed(request, what));
    answerFor(request, {request.name + "/response/" + request.id,
                        dumpJson({{"completed", false}, {"error", boundedError({{"description", what}})}}), request.qos,
                        false});
}

void Service::answerFor(const Request& request, Outgoing message)
{
    // Also when the handler, or a set before it, moved the service.
    if (message.base.empty())
        message.base = request.base();
    if (message.broker.empty())
        message.broker = request.broker;
    answer(message);
}

Service::Check Service::settingsCheck(const Schema& schema, std::function<nlohmann::json()> stored,
                                      std::function<Broker()> current, std::string loginPrefix)
{
    return [&schema, stored = std::move(stored), current = std::move(current),
            prefix = std::move(loginPrefix)](nlohmann::json& document) -> std::optional<std::string> {
        // The published settings sent back keep every masked secret as stored.
        document = keepMaskedSecrets(document, stored());
        // Nothing is applied or saved unless every key is known and valid.
        if (const auto refusal = schema.check(document))
            return refusal->text();
        const Broker broker = current();
        if (const auto refusal = loginFault(document.value(prefix, nlohmann::json::object()),
                                            {broker.url, broker.username, broker.password}, prefix))
            return refusal->text();
        return std::nullopt;
    };
}

} // namespace MQTT
