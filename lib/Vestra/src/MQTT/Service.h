#pragma once
// The plumbing every broker service is built on, in one place: it owns the
// broker link, routes each received message by the service's command table
// to its lane (bounded in count and bytes; the size is checked before
// anything is queued), reads its payload once within the payload bounds
// before the handler, and answers a full
// lane, a refused payload and every failure of a handler with the service's
// one error message. Replies that only read the service's state (status,
// info, settings) run on a lane of their own, so a burst of device commands
// never holds them. A service adds its commands, not this plumbing.
//
// Replies are never dropped unseen: one the link cannot take now (a restart
// under way, a lost broker, an outbox full) waits, bounded, and goes out in
// order as soon as the link takes it, not only on the next connection (see
// Holdback). A request refused before it is queued (too large, its lane
// full) is answered like a failed one: a call on its response topic. Every
// answer to a request goes back only to the broker and base it came in on
// (one sent after its handler returned keeps the request's ReplyAddress).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "MQTT/BrokerTrial.h"
#include "MQTT/Departure.h"
#include "MQTT/Holdback.h"
#include "MQTT/Inbox.h"
#include "MQTT/Link.h"
#include "MQTT/Login.h"
#include "MQTT/Payload.h"
#include "MQTT/Schema.h"

namespace MQTT {

// Where the answers to a request go: the base and the broker it came in on.
// An answer sent after its handler returned (the end of a long job) keeps it,
// so that a move of the service meanwhile does not take it from its caller.
struct ReplyAddress {
    std::string base;    // empty: the base in force when it goes out
    std::string broker;  // a brokerTag; empty: any

    // The message addressed there.
    Outgoing to(Outgoing message) const
    {
        message.base = base;
        message.broker = broker;
        return message;
    }
};

// One received command as its handler sees it.
struct Request {
    std::string topic;  // as received, base included
    std::string name;   // its name in the command table
    std::string id;     // a call's request id; empty for a plain command
    std::string text;   // the payload as received, for commands that take text
    Payload payload;    // the same read once within the bounds
    int qos = 0;
    bool retained = false;
    // The broker it came in on (brokerTag): its answers go back only there.
    std::string broker{};

    // The JSON document (null for an empty payload); throws PayloadError,
    // naming only the problem, for anything else.
    const nlohmann::json& document() const;
    // The base it came in on: its topic without the name and call part
    // (empty, the base in force, for a topic of neither form).
    std::string base() const;
    ReplyAddress replyAddress() const { return {base(), broker}; }
};

class Service {
public:
    enum class Lane { Reply, Command };
    using Handler = std::function<Outgoing(const Request&)>;
    // May adjust the document (a secret sent back masked); a refusal's text
    // is answered as the command's error and the handler is not called.
    using Check = std::function<std::optional<std::string>(nlohmann::json& document)>;
    // Reads a payload for one command in place of readPayload (a document
    // with tighter bounds of its own); what it throws is the command's error.
    using Reader = std::function<Payload(std::string_view text)>;
    // A name may hold "+" for one whole level ("sam/+"): the entry serves
    // every name of that shape that no entry names exactly.
    struct Command {
        Handler handler{};
        Lane lane = Lane::Command;
        bool call = false;  // request/response: <name>/request/<id>, answered by the handler
        Check check{};      // run on a JSON object payload before the handler
        // A set: the payload must be an object of members; anything else (a
        // list, a text, a number, null, an empty payload) is refused with
        // NotAnObject before the check and the handler, changing nothing.
        bool object = false;
        bool alsoPlain = false;  // with call: <name> itself is served too (the request's id empty)
        Reader read{};
        // On the reply lane: the handler only reads what the service holds,
        // under locks never held across a device, a file or the broker. It
        // then runs on the broker library's thread when nothing waits before
        // it, which saves the hand-over to the lane's thread.
        bool quick = false;
    };
    // By name below the base. A call may share its name with a plain
    // command (each with its own handler and lane): its key is then the
    // name followed by CallTopics.
    using Commands = std::map<std::string, Command>;
    static constexpr const char* CallTopics = "/request/+";
    static constexpr std::chrono::milliseconds MoveQuiet{1000};
    static constexpr std::chrono::milliseconds MoveQuietLatest{5000};

    // Broker settings, read at every connection attempt and every use.
    struct Broker {
        std::string url;
        std::string username;
        std::string password;
        std::string base;

        bool operator==(const Broker&) const = default;
    };
    // The broker settings of a settings block with url(), username(),
    // password() and base().
    template <typename Settings>
    static Broker brokerOf(const Settings& settings)
    {
        return {settings.url(), settings.username(), settings.password(), settings.base()};
    }
    // The settings block of broker settings: url, username, password, base.
    static nlohmann::json sectionOf(const Broker& broker);
    struct Hooks {
        std::function<Broker()> broker;
        // The service's one error message: what failed, for the topic as received.
        std::function<Outgoing(const std::string& what, const std::string& topic)> error;
        std::function<void()> connected;   // after the subscriptions were asked
        // Before a restart's disconnect. One that leaves for other broker
        // settings then publishes the will's message there, under every base
        // a status went out under on that connection; what the hook
        // publishes goes out before it, what other threads publish from then
        // on waits for the next connection (a reply) or is lost (a notice).
        std::function<void()> restarting;
        // The message the broker publishes for the service when its
        // connection is lost (topic relative to the base); read at every
        // connection attempt. None when unset.
        std::function<std::optional<Outgoing>()> will{};
        // The text a received command is refused with when its lane does not
        // take it (payloadBytes: its size); Inbox::refusal when unset.
        std::function<std::string(Inbox::Admission admission, size_t payloadBytes)> refusal{};
        // The answer to a command whose payload, check or handler failed, or
        // that its lane refused (a request's error on its response topic,
        // say); error() when unset. A call its lane refused is always
        // answered with error() and, where its caller waits, with this (when
        // unset {"completed":false,"error":{"description":what}}) on its
        // response topic.
        std::function<Outgoing(const Request& request, const std::string& what)> failed{};
        // A message outside the base (a former base's subscriptions last
        // until the next connection); ignored when unset. broker: the
        // brokerTag it came in on, where an answer to it goes.
        std::function<void(const std::string& topic, const std::string& broker)> outside{};
        // Puts these broker settings back in force and then, as put says, in
        // the settings file: a move to others did not connect within the
        // bound (moveBound), or at start the file's did not. Runs on the
        // trial's thread, in turn with the sets (never behind device
        // commands), and only while the settings tried are still in force.
        // Returns why they could not be saved (empty when saved or not to be
        // saved): they stay in force all the same, and the reason is logged
        // and published on the error topic. Unset: a move is never undone.
        std::function<std::string(const Broker& good, BrokerTrial::PutBack put)> undoMove{};
    };

    // name: the log prefix ("[name] ..."); commandLane: the bounds of the
    // command lane (the reply lane keeps the defaults).
    Service(std::string name, Commands commands, Hooks hooks, int retryMs = Link::DefaultRetryMs,
            Inbox::Bounds commandLane = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // A client id of the program's own: its name and the process id.
    static std::string clientId(const std::string& program);
    // The topics subscribed under base for a command table: every plain
    // command, then every request.
    static std::vector<std::string> topics(const Commands& commands, const std::string& base);

    // Keeps the broker settings that last connected beside the settings
    // file (KeptBroker) and, at start, goes back to them when the file's do
    // not connect within the bound. Before start.
    void keepBrokerBeside(const std::string& settingsFile);
    // How long an orderly stop waits for the broker at most.
    static constexpr int StopWaitMs = 2000;

    void start(const std::string& clientId);
    // An orderly stop: publishes the will's message itself (the broker drops
    // the will with an orderly disconnect), under every base a status went
    // out under on the connection, as the last publication there; waits for
    // the broker to acknowledge what was published, then disconnects and
    // waits for its answer; at most waitMs in all.
    void stop(int waitMs = StopWaitMs);
    // No new attempt until start or stop; the connection stays (for a last publish).
    void holdRetries() { m_link.holdRetries(); }
    // After a settings set: reconnects only when the broker settings the
    // hook gives now differ from those the connection was made with; the
    // other settings apply in place, with no window in which requests sent
    // to the broker reach nobody. The reconnection runs on the link's thread
    // (safe from a handler). Asked by a handler, it waits until its answer
    // is out and the broker has brought nothing for MoveQuiet, and every
    // answer waiting has left (at most MoveQuietLatest): commands sent right
    // after the answer, another set say, are answered on the broker they came
    // in on. True when one was asked.
    bool restartIfBrokerChanged();
    // Ends the lanes: call in the owner's destructor, before the members the
    // handlers use go.
    void close();

    // A notice (status change and the like): lost when the link is down.
    bool publish(const Outgoing& message);
    // A reply or an error answer: sent in order, held while the link cannot
    // take it (see Holdback). An empty payload is no answer (see Outgoing);
    // one tagged with a broker goes out only there.
    void answer(const Outgoing& message);
    // The error answer for a failure of the command on topic; broker: the
    // brokerTag the command came in on (empty: any).
    void answerError(const std::string& what, const std::string& topic, const std::string& broker = {});

    // How long a move to other broker settings has to connect before it is
    // undone (with the undoMove hook).
    std::chrono::milliseconds moveBound() const { return m_trial.bound(); }
    // Whether a move to other broker settings is on trial (its bound runs).
    bool moveOnTrial() const { return m_trial.pending(); }
    bool isConnected() const { return m_link.isConnected(); }
    bool waitConnected(int timeoutMs) { return m_link.waitConnected(timeoutMs); }
    std::string base() const;

    // A message as the link hands it over (on the library's thread): routed
    // and queued within the lane's bounds. Public for a message no
    // subscription brings.
    void received(const std::string& topic, const std::string& text, int qos, bool retained);

    // The check of a "config/set": secrets sent back masked keep their stored
    // value, every key is known and valid, and the broker block below
    // loginPrefix leaves a login that can log in.
    static Check settingsCheck(const Schema& schema, std::function<nlohmann::json()> stored,
                               std::function<Broker()> current, std::string loginPrefix = "mqtt");

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    // The hook's will with its topic under the base.
    std::optional<Link::Will> will();
    // The base of the connection's settings (the one in force before any).
    std::string connectionBase() const;
    // Leaving the broker of the connection (a stop, or a restart for other
    // settings): seals it, runs last (the owner's last words, on this
    // thread), then publishes the will's message under the connection's base
    // and every base a status went out under on it.
    void leave(const std::function<void()>& last = {});
    // The entry of the call of that name, or end().
    Commands::const_iterator findCall(const std::string& name) const;
    // The entry serving name: the one of that name, else a pattern matching it.
    Commands::const_iterator find(const std::string& name) const;
    // On a lane: the payload read, the check and the handler, every failure
    // answered.
    void run(Request& request, const Command& command);
    // The answer to a failed request, through the failed hook when set.
    void fail(const Request& request, const std::string& what);
    // An answer to the request: to the base and the broker it came in on.
    void answerFor(const Request& request, Outgoing message);
    // The answer to a request its lane refused: a call's also on its
    // response topic.
    void refuse(const Request& request, const std::string& what);
    // Hands one reply to the link (the holdback's send).
    Holdback::Offer offer(const Outgoing& message);
    void logPublishing(const Outgoing& message, const std::string& topic) const;
    // The base the message keeps, else the one in force.
    std::string baseOf(const Outgoing& message) const;
    // The full topic: under the base the message keeps, else the one in force.
    std::string topicOf(const Outgoing& message) const;
    void onConnected();
    // Before a restart's disconnect: the owner's hook, then the will's
    // message where the service leaves for other broker settings.
    void beforeRestart();
    // The move to tried did not connect in time: back to back, unless a
    // connection came up or a newer set is in force meanwhile.
    void undoMove(const Broker& tried, const Broker& back, BrokerTrial::PutBack put);
    using Clock = std::chrono::steady_clock;
    enum class QuietEnd {
        Reached,     // or the bound passed: the restart may go
        Stopping,    // the link stops: the next start reads the settings
        SetWaiting,  // another set waits on the command lane
    };
    // Before a restart: waits until the answers made so far have left and,
    // after a set (afterSet), until the broker has brought nothing for
    // MoveQuiet since asked; at most until latest, so a reply the link
    // cannot take now holds no move.
    QuietEnd awaitQuiet(Clock::time_point asked, Clock::time_point latest, bool afterSet);
    // On the command lane after a set's answer: the restart it asked for,
    // once the broker has been quiet (see restartIfBrokerChanged); left to
    // the command behind when one came meanwhile.
    void restartWhenQuiet(const Command& command);
    // The restart a set asked for, unless the settings went back to those
    // of the connection. Once quiet (awaitQuiet).
    void restartOwed();

    const std::string m_name;
    const Commands m_commands;
    const Hooks m_hooks;

    // The broker settings of the last attempt to connect.
    mutable std::mutex m_brokerLock;
    std::optional<Broker> m_connectedWith;

    // The bases the status went out under on this connection; sealed once
    // the service leaves it.
    Departure m_departure;

    // Replies on their way out (topics relative to the base); closed before
    // the link goes.
    Holdback m_held;

    // A move to other broker settings, undone unless it connects in time.
    BrokerTrial m_trial;
    // Held by a set's handler and by an undo: one at a time.
    std::mutex m_moveLock;
    // When the broker last brought a message (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> m_lastReceived{0};
    // A set asked for a restart that waits for the commands behind it.
    std::atomic<bool> m_restartOwed{false};
    std::chrono::steady_clock::time_point m_restartAskedAt;  // on the command lane

    Inbox m_inbox;
    // Last: goes first, so that no callback runs on the members above.
    Link m_link;
};

} // namespace MQTT
