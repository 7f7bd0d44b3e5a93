#pragma once
// A move to other broker settings on trial, as network tools try a change
// and roll it back unless it connects. The settings of the last connection
// that came up are the good ones (kept in a file beside the owner's
// settings, when it names one, for the next start); an attempt with others
// arms a deadline, and unless a connection with them is up before it, the
// owner's undo hook is called with the settings tried and the ones to go
// back to. The undo is decided when it is applied: the owner, in turn with
// its sets, asks undoDue, so a connection that came up meanwhile or a newer
// set in force is never taken back.
//
// At start, before anything connected, the file's settings and the kept ones
// take turns, each for the bound, until one connects: a hand-edited broker
// that is late or gone never cuts the service off.
//
// Settings are compared as JSON documents: the owner hands over only what
// the connection is made with (address, login, base, ...).
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "MQTT/KeptBroker.h"
#include "Timer.h"

namespace MQTT {

class BrokerTrial {
public:
    using Settings = nlohmann::json;
    // Where settings put back by an undo go: in force only at start, before
    // anything connected (the operator's file stays as written, and is tried
    // again at the next start); after a connection, in force and then in the
    // settings file, as the set they take back went.
    enum class PutBack { InForce, InForceAndFile };
    // On the trial's own thread: put back in force and, as put says, in the
    // settings file (if undoDue says so when it runs).
    using Undo = std::function<void(const Settings& tried, const Settings& back, PutBack put)>;

    // The broker library gives up an attempt to a host that does not answer
    // after this long (MQTTClient's connect time-out).
    static constexpr int ConnectTimeoutMs = 5000;
    // Two whole attempts to the tried address, each with its time-out and
    // the retry period after it, so a broker that is merely late is kept.
    static constexpr int Attempts = 2;
    static constexpr std::chrono::milliseconds boundFor(int retryMs)
    {
        return std::chrono::milliseconds(Attempts * (ConnectTimeoutMs + retryMs));
    }

    BrokerTrial(std::chrono::milliseconds bound, Undo undo);
    ~BrokerTrial();
    BrokerTrial(const BrokerTrial&) = delete;
    BrokerTrial& operator=(const BrokerTrial&) = delete;

    // Keeps the good settings in this file from now on, and takes those it
    // holds (read as a set of block is checked) as the good ones when none
    // are known yet. Before the first attempt.
    void keepIn(std::string file, const KeptBroker::Block& block);
    // An attempt to connect with these settings begins (a start, a move, a
    // retry). With good settings known and these others, a deadline runs
    // from the first such attempt; an attempt with the good ones ends it.
    void trying(const Settings& settings);
    // A connection with these settings is up: they are the good ones now
    // (kept in the file), and a deadline for them ends. Empty, or why they
    // could not be kept.
    std::string confirmed(const Settings& settings);
    // Good settings known before any connection.
    void remember(const Settings& good);
    std::optional<Settings> good() const;
    // Whether a deadline runs.
    bool pending() const;
    // Whether the undo of tried still holds: no connection came up and no
    // other attempt began since its deadline, and inForce (the settings the
    // owner holds now) are still the ones tried.
    bool undoDue(const Settings& tried, const Settings& inForce) const;
    std::chrono::milliseconds bound() const { return m_bound; }
    // Why tried gave way to back (their "url", password masked, and "base"),
    // for the log and the error message.
    std::string reason(const Settings& tried, const Settings& back) const;
    // No undo after it (one under way ends first).
    void stop();

private:
    static void expired(void* self);
    void expire();

    const std::chrono::milliseconds m_bound;
    const Undo m_undo;
    std::mutex m_undoLock;  // held while the undo hook runs
    mutable std::mutex m_lock;
    std::string m_file;  // where the good ones are kept; none when empty
    std::optional<Settings> m_good;
    std::optional<Settings> m_tried;   // while a deadline runs
    std::optional<Settings> m_undone;  // tried and undone: its last attempts arm nothing
    // Before anything connected: the settings other than the good ones that
    // take turns with them.
    std::optional<Settings> m_other;
    bool m_connected = false;  // a connection came up since construction
    bool m_stopped = false;
    // Last: goes first, so that no expiry runs on the members above.
    Timer m_deadline{Timer::SingleShot, &BrokerTrial::expired, this};
};

} // namespace MQTT
