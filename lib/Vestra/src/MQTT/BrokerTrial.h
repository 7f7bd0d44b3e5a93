#pragma once
// A move to other broker settings on trial, as network tools try a change
// and roll it back unless it connects. The settings of the last connection
// that came up are the good ones; an attempt with others arms a deadline,
// and unless a connection with them is up before it, the owner's undo hook
// is called with the settings tried and the good ones: the owner puts the
// good ones back in force and in its settings file, and reconnects.
//
// Settings are compared as JSON documents: the owner hands over only what
// the connection is made with (address, login, base, ...).
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Timer.h"

namespace MQTT {

class BrokerTrial {
public:
    using Settings = nlohmann::json;
    // On the trial's own thread; the trial is over when it is called.
    using Undo = std::function<void(const Settings& tried, const Settings& good)>;

    // How many retry periods a move has to connect: the first attempt and
    // two retries, with a margin for the broker's answer.
    static constexpr int RetryPeriods = 3;
    static std::chrono::milliseconds boundFor(int retryMs)
    {
        return std::chrono::milliseconds(RetryPeriods * retryMs + retryMs / 2);
    }

    BrokerTrial(std::chrono::milliseconds bound, Undo undo);
    ~BrokerTrial();
    BrokerTrial(const BrokerTrial&) = delete;
    BrokerTrial& operator=(const BrokerTrial&) = delete;

    // An attempt to connect with these settings begins (a start, a move, a
    // retry). With good settings known and these others, a deadline runs
    // from the first such attempt; an attempt with the good ones ends it.
    void trying(const Settings& settings);
    // A connection with these settings is up: they are the good ones now,
    // and a deadline for them ends.
    void confirmed(const Settings& settings);
    // Good settings known before any connection (kept from an earlier run).
    void remember(const Settings& good);
    std::optional<Settings> good() const;
    // Whether a deadline runs.
    bool pending() const;
    std::chrono::milliseconds bound() const { return m_bound; }
    // Why tried gave way to good (their "url", password masked, and "base"),
    // for the log and the error message.
    std::string reason(const Settings& tried, const Settings& good) const;
    // No undo after it (one under way ends first).
    void stop();

private:
    static void expired(void* self);
    void expire();

    const std::chrono::milliseconds m_bound;
    const Undo m_undo;
    std::mutex m_undoLock;  // held while the undo hook runs
    mutable std::mutex m_lock;
    std::optional<Settings> m_good;
    std::optional<Settings> m_tried;   // while a deadline runs
    std::optional<Settings> m_undone;  // tried and undone: its last attempts arm nothing
    bool m_stopped = false;
    // Last: goes first, so that no expiry runs on the members above.
    Timer m_deadline{Timer::SingleShot, &BrokerTrial::expired, this};
};

} // namespace MQTT
