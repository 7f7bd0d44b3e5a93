#pragma once
// The publications of one broker connection on their way out, in the order
// they were made. A broker takes only so many unacknowledged QoS 1/2
// messages from a client (mosquitto: 20 by default) and drops the rest after
// acknowledging them, so at most that many are handed to the library at
// once; the others wait here, in a queue bounded in count and bytes. A
// publication the queue cannot take is refused, never dropped unseen.
//
// The owner hands items over with its Send function and reports each
// library outcome with settle() or failed(). The library is never called
// with the lock held, since its callbacks take it; one thread at a time
// hands items over, so the order holds. A Send that throws counts as a
// refusal: no slot is kept for it and the queue goes on; one the library
// refuses because its connection is gone (the owner calls down() from its
// Send) waits for the next connection like the others. Header only: the Qt
// services' client uses it too.
//
// When a connection ends, a QoS 1/2 publication the broker has not
// acknowledged (no PUBACK; for QoS 2 no PUBCOMP, the end of the exchange)
// goes back to the queue and out again on the next connection: the broker
// keeps no session, so it may never have taken it, and a clean session
// drops a QoS 2 one whose PUBREL it never got. Each keeps the order key it
// was made with: after any number of connections, what goes again leaves
// in the order it was made, ahead of newer ones. One that a newer
// publication on its topic overtook, acknowledged on the same connection,
// does not go again: the broker handles a connection's packets in order, so
// it had it before the newer one, and sent again it would land over it (an
// older retained state kept, a subscriber's topic going back). That holds
// for QoS 1 (passed on at arrival) and for a retained state (the newer one
// stands); a QoS 2 event whose PUBREC was lost was never passed on, so it
// goes again, after the newer one.
//
// A publication that lost a connection is suspect: the broker may have
// ended the connection because of it (a packet past its size limit). It is
// handed over alone, nothing else in flight and nothing after it until it
// is acknowledged, so the next connection tells the culprit from the
// publications that were merely in flight with it. A connection that the
// library's thread reports ended while the publication is still being
// handed over counts too (the library may have written it already), so the
// count does not depend on the threads' timing; one the library refused in
// the Send, having found the connection gone, was not written and counts
// nothing. Once a bounded number of connections in a row ended with it
// unacknowledged (giveUpAfter; a broker
// that restarts once or twice meanwhile still gets it) it is given up:
// counted, told in Ended and kept for the owner's report (takeGivenUp), its
// waiting copies are dropped with it, and what was made after it goes out
// in order. Its copies are the publications of the same topic and payload
// made after it and before any other payload on the topic: in "on", "off",
// "on" the last "on" is the newest state, not a copy of the first. One
// given up, retained or not, is remembered by topic and payload: the same
// publication again (a status or a configuration published at every
// connection) is refused as Repeated until that topic is published with
// another payload (one the queue takes: a refusal leaves the memory), so
// nothing older goes over it. Any publication of the topic made after it
// ends the memory, whether made before the give-up (it waited behind the
// suspect) or after: one remembered never goes over a newer one. One larger
// than the memory's byte bound is not remembered and makes it forget
// nothing. A retained one given up leaves the broker with the state before
// it, which is no longer true: unless a newer publication of the topic
// waits, an empty retained publication of the topic (which any broker
// takes) clears it there (once per broker: not when the same one, offered
// again, is given up again there), and the true one goes again once due.
// Once due (at once when a connection comes up on another broker, after
// offerAgainAfter on the same one) it goes again with one connection left before it is
// given up again, so a broker that refuses it for good costs one connection
// per that time: a retained one is offered again by the outbox itself (a
// path that failed for a while then gets the state back); a non-retained one
// (an event, an answer) is not sent late by itself, only the same one made
// anew once due is taken.
//
// Two kinds of publication go once: that clearing of a retained state, and
// a report of a publication given up (a payload that holds givenUpText; a
// service publishes it on its error topic). A connection that ends with
// one unacknowledged drops it without a word: never given up, reported or
// remembered, so a path that refuses every publication costs no further
// round of connections for them (a report of a report, ...). Being small,
// they go beside a suspect, which the connection's end is counted against.
//
// A QoS 0 publication has no acknowledgement of its own: once written it is
// unconfirmed until the broker answers one handed over after it. When a
// connection ends, the unconfirmed ones are suspects like the
// unacknowledged ones (a broker that cuts the connection at a packet past
// its limit does so right after it was written): they go again, alone and
// at QoS 1, so that an acknowledgement shows the broker took each, and
// are given up by the same count. An orderly disconnect confirms them.
// They are kept within the queue's byte bound, with what waits: past it, or
// past MaxUnconfirmed, the oldest are taken as read.
//
// A connection whose publications make no progress is given up by its
// owner after a deadline (stallDeadline). The deadline doubles for each
// earlier connection that ended with one of them unacknowledged: a path that
// takes the bytes at once and forwards them slowly (a tunnel, a relay) gets
// the time it needs on a later connection instead of being cut again and
// again, while a broker that answers nothing is left after the deadline the
// first time.
//
// A publication may carry the broker it is for (a reply: the one its
// request came in on, where its caller is). When a connection comes up with
// the broker it is on, those waiting for another broker are dropped before
// anything goes out, and one for another broker is never taken while it is
// up; untagged ones (status, events) go wherever the connection is.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace MQTT {
// What tells one broker from another in a publication's tag: the address and
// the user logged in as (never the password, which may change on the same
// broker).
inline std::string brokerTag(const std::string& address, const std::string& username)
{
    return address + '\n' + username;
}
} // namespace MQTT

class MQTTOutbox {
public:
    // mosquitto's default max_inflight_messages.
    static constexpr int DefaultMaxInflight = 20;
    // Room for a burst of replies; the byte bound holds several payloads of
    // the largest size a service takes.
    static constexpr std::size_t DefaultQueueMessages = 4096;
    static constexpr std::size_t DefaultQueueBytes = 16u << 20;
    // Publications handed to the library at once, QoS 0 included (those are
    // settled once written): the library's own queue stays short.
    static constexpr std::size_t MaxHandedOver = 100;
    // The stall deadline grows at most this many times (32 times the
    // first: 5 min 20 s for the usual 10 s).
    static constexpr unsigned MaxStallDoublings = 5;
    // Connections in a row that may end with a publication unacknowledged
    // before it is given up.
    static constexpr unsigned DefaultGiveUpAfter = 4;
    // Publications given up that are remembered, and reports of given-up
    // publications kept for the owner.
    static constexpr std::size_t MaxRemembered = 64;
    static constexpr std::size_t MaxRememberedBytes = DefaultQueueBytes / 4;
    static constexpr std::size_t MaxGivenUpReports = 16;
    // How long a publication given up waits before it is offered (retained)
    // or taken (made anew) again on the same broker.
    static constexpr std::chrono::milliseconds DefaultOfferAgainAfter = std::chrono::minutes(5);
    // QoS 0 publications written and not yet confirmed that are kept (and
    // within the queue's byte bound with what waits); the oldest beyond are
    // taken as read.
    static constexpr std::size_t MaxUnconfirmed = MaxHandedOver;

    // What a publication is to the outbox: one made by the owner, or one of
    // those that go once (see above).
    enum class Kind : uint8_t {
        Made,
        Clearing,  // an empty retained publication clearing a state given up
        Report,    // of a publication given up
    };

    struct Item {
        uint64_t seq = 0;
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retained = false;
        std::string broker{};  // the broker it is for; empty: any
        uint64_t order = 0;    // when it was made; kept when it goes again
        unsigned lostConnections = 0;  // that ended with it unacknowledged
        bool written = false;  // once at QoS 0, unconfirmed: it may have arrived
        Kind kind = Kind::Made;
        // A newer publication of its topic was acknowledged while it was
        // awaited (a QoS 2 event goes again all the same): given up, it is
        // not remembered.
        bool superseded = false;
        // Retained, given up before: the broker its topic was cleared on
        // then. Given up again there, it is not cleared again: nothing of
        // the topic went there since.
        std::optional<std::string> clearedOn{};
        std::size_t bytes() const { return topic.size() + payload.size(); }
        bool once() const { return kind != Kind::Made; }
    };
    // Hands an item to the library with its sequence number as the user
    // context of its token; sets the library's message id. False when the
    // library refused it at once.
    using Send = std::function<bool(const Item& item, int& messageId)>;

    enum class Result {
        Taken,         // handed over or queued in turn
        NotConnected,  // and nothing queued
        Full,          // no room now: the queue holds its count or bytes
        TooLarge,      // more bytes than the whole queue holds: never taken
        Refused,       // by the library, at once
        Elsewhere,     // for another broker than the connection's: never taken
        Repeated,      // the same publication was given up before
    };
    // A publication given up: no connection got it through.
    struct GivenUp {
        std::string topic;
        std::size_t bytes = 0;  // topic and payload
        bool retained = false;
        unsigned connections = 0;  // that ended with it unacknowledged
        std::size_t copies = 0;    // of it, waiting, dropped with it
        uint64_t order = 0;        // when it was made
        bool remembered = false;   // no newer one of its topic was made, and it fits the memory
        bool cleared = false;      // retained: an empty retained publication clears the topic
    };
    // What a connection's end left behind: publications put back to be
    // sent again, among them the QoS 2 ones whose receipt the broker
    // acknowledged without finishing the exchange (it may have passed them
    // on: a subscriber may see those twice), and all that now wait for the
    // next connection.
    struct Ended {
        std::size_t unfinished = 0;
        std::size_t again = 0;
        std::size_t waiting = 0;
        std::vector<GivenUp> givenUp;
    };

    // The part of givenUpText that tells a report of a publication given up.
    static constexpr std::string_view GivenUpMark =
        "given up: the connections that carried it ended before the broker acknowledged it";
    // The text a service reports a given-up publication with, on its error
    // topic, beside the publication's topic.
    static std::string givenUpText(std::size_t bytes)
    {
        return "Publication of " + std::to_string(bytes) + " bytes " + std::string(GivenUpMark) +
               " (a limit on the size of a packet?)";
    }
    // Whether a payload reports a publication given up: it holds the text
    // above, whatever document the owner put it in.
    static bool reportsGivenUp(const std::string& payload)
    {
        return payload.find(GivenUpMark) != std::string::npos;
    }

    // What becomes of a publication given up, for the log line of its loss.
    static std::string keptText(const GivenUp& lost)
    {
        if (!lost.remembered)
            return "It is not kept: a newer publication of its topic was made, or it is larger than the memory.";
        return "The same again is refused: " + refusalText(Result::Repeated, lost.bytes) + ".";
    }

    // Why a publication was not taken, for a log line or an answer that
    // says so; empty when it was.
    static std::string refusalText(Result result, std::size_t bytes)
    {
        switch (result) {
        case Result::Taken:
            return {};
        case Result::NotConnected:
            return "not connected to the broker";
        case Result::Full:
            return "too many publications wait for the broker";
        case Result::TooLarge:
            return std::to_string(bytes) + " bytes are more than the queue holds";
        case Result::Refused:
            return "the broker library refused it";
        case Result::Elsewhere:
            return "it is for another broker than the connection's";
        case Result::Repeated:
            return "the broker did not take this same publication of " + std::to_string(bytes) +
                   " bytes before; it goes again on another broker, on this one after " +
                   std::to_string(std::chrono::duration_cast<std::chrono::minutes>(DefaultOfferAgainAfter).count()) +
                   " minutes (a retained one by itself), and at once once it changes";
        }
        return "refused";
    }

    explicit MQTTOutbox(Send send) : m_send(std::move(send)) {}
    MQTTOutbox(const MQTTOutbox&) = delete;
    MQTTOutbox& operator=(const MQTTOutbox&) = delete;

    void setMaxInflight(int messages)
    {
        std::lock_guard lock(m_lock);
        m_maxInflight = std::max(1, messages);
    }
    void setGiveUpAfter(unsigned connections)
    {
        std::lock_guard lock(m_lock);
        m_giveUpAfter = std::max(1u, connections);
    }
    void setQueueLimits(std::size_t messages, std::size_t bytes)
    {
        std::lock_guard lock(m_lock);
        m_queueMessages = messages;
        m_queueBytes = bytes;
    }
    void setOfferAgainAfter(std::chrono::milliseconds wait)
    {
        std::lock_guard lock(m_lock);
        m_offerAgainAfter = wait;
    }
    // The same for every outbox made from now on (tests shorten it).
    static void setDefaultOfferAgainAfter(std::chrono::milliseconds wait) { s_offerAgainAfter = wait.count(); }

    // messageId: the library's id when the item went out during this call,
    // else 0; seq: the item's sequence number (for a later settle).
    // fullRun, for logging a flood of refusals once: when Full, how many
    // publications were refused as Full in a row, this one included; when
    // taken, the length of the run of refusals this one ended (0: none).
    Result publish(Item item, int* messageId = nullptr, uint64_t* seq = nullptr, std::size_t* fullRun = nullptr)
    {
        uint64_t own = 0;
        {
            std::lock_guard lock(m_lock);
            if (!m_up && m_queue.empty())
                return Result::NotConnected;
            if (m_up && elsewhere(item))
                return Result::Elsewhere;
            const auto kept = m_remembered.find(item.topic);
            const bool same = kept != m_remembered.end() && kept->second.item.payload == item.payload;
            if (same && !due(kept->second, std::chrono::steady_clock::now())) {
                ++m_repeated;
                return Result::Repeated;
            }
            if (item.bytes() > m_queueBytes)
                return Result::TooLarge;
            if (m_queue.size() >= m_queueMessages || m_queueBytesUsed + item.bytes() > m_queueBytes) {
                if (fullRun)
                    *fullRun = m_fullRun + 1;
                ++m_fullRun;
                return Result::Full;
            }
            if (fullRun)
                *fullRun = m_fullRun;
            m_fullRun = 0;
            // Another payload for a topic given up ends its memory; the same
            // one, due, goes with one connection left.
            if (same) {
                item.lostConnections = m_giveUpAfter - 1;
                item.clearedOn = kept->second.item.clearedOn;
            }
            forget(item.topic);
            if (reportsGivenUp(item.payload))
                item.kind = Kind::Report;
            own = item.seq = item.order = ++m_lastSeq;
            m_queueBytesUsed += item.bytes();
            m_queue.push_back(std::move(item));
            trimUnconfirmed();
        }
        if (seq)
            *seq = own;
        return pump(own, messageId) ? Result::Taken : Result::Refused;
    }

    // The library finished with a publication (acknowledged, written for
    // QoS 0, or failed); true when it was still awaited. A slot is then
    // free: call pump().
    bool settle(uint64_t seq)
    {
        std::lock_guard lock(m_lock);
        const auto it = m_handedOver.find(seq);
        if (it == m_handedOver.end())
            return false;
        if (it->second.item->qos > 0) {
            --m_unacknowledged;
            confirm(it->second.turn);
            overtake(*it->second.item);
        } else {
            m_unconfirmed.push_back(it->second);
            m_unconfirmedBytes += it->second.item->bytes();
            trimUnconfirmed();
        }
        m_handedOver.erase(it);
        m_lastMoved = std::chrono::steady_clock::now();
        return true;
    }

    // The connection ends in order: the broker reads what was written
    // before the disconnect.
    void confirmWritten()
    {
        std::lock_guard lock(m_lock);
        m_unconfirmed.clear();
        m_unconfirmedBytes = 0;
    }

    // The library gave up the publication: its connection ended (the
    // library fails what it held before it tells of the end). It keeps its
    // slot and goes out again once down() is called, whatever its QoS (the
    // broker may have ended the connection for it). False: nothing was
    // given up for good.
    bool failed(uint64_t) { return false; }

    // The broker acknowledged the receipt of the QoS 2 publication with this
    // library message id (its PUBREC): the exchange moved. It is delivered
    // only at its PUBCOMP (settle).
    void received(int messageId)
    {
        std::lock_guard lock(m_lock);
        m_lastMoved = std::chrono::steady_clock::now();
        for (auto& [seq, handed] : m_handedOver) {
            if (handed.messageId == messageId) {
                handed.received = true;
                confirm(handed.turn);
                return;
            }
        }
        // The library may answer before the hand-over told us the id.
        if (m_sending)
            m_sendingReceived.push_back(messageId);
    }

    // Bytes of the connection moved (the peer took some of what was
    // written): the publications are on their way.
    void moved()
    {
        std::lock_guard lock(m_lock);
        m_lastMoved = std::chrono::steady_clock::now();
    }

    // Hands waiting items over while the limits allow; false when the
    // library refused the item `own` at once (its id goes to ownId).
    bool pump(uint64_t own = 0, int* ownId = nullptr)
    {
        bool ownTaken = true;
        std::unique_lock lock(m_lock);
        // The thread pumping already sends what this one would, in order.
        if (m_pumping)
            return true;
        m_pumping = true;
        while (m_up && !m_queue.empty() && m_handedOver.size() < MaxHandedOver) {
            if (m_queue.front().qos > 0 && m_unacknowledged >= static_cast<std::size_t>(m_maxInflight))
                break;
            // A suspect goes alone, and nothing goes after it until it is
            // acknowledged; one that goes once may go beside it.
            const Item& next = m_queue.front();
            if (!next.once() && (isolating() || (next.lostConnections > 0 && holdsMade())))
                break;
            auto held = std::make_shared<const Item>(std::move(m_queue.front()));
            const Item& item = *held;
            m_queue.pop_front();
            m_queueBytesUsed -= item.bytes();
            // Awaited before the library may answer.
            m_handedOver.emplace(item.seq, Handed{held, std::chrono::steady_clock::now(), ++m_turns});
            if (item.qos > 0)
                ++m_unacknowledged;
            m_sending = true;
            m_sendingSeq = item.seq;
            m_sendingThread = std::this_thread::get_id();
            lock.unlock();
            int id = 0;
            bool sent = false;
            try {
                sent = m_send(item, id);
            } catch (...) {
                // Refused: the slot is given back below and pumping goes on.
            }
            lock.lock();
            m_sending = false;
            // down() meanwhile put it back in the queue.
            const bool requeued = std::exchange(m_sendingRequeued, false);
            if (!sent && !requeued && m_handedOver.erase(item.seq) && item.qos > 0)
                --m_unacknowledged;
            if (const auto it = m_handedOver.find(item.seq); sent && it != m_handedOver.end()) {
                it->second.messageId = id;
                it->second.received = std::find(m_sendingReceived.begin(), m_sendingReceived.end(), id) !=
                                      m_sendingReceived.end();
            }
            m_sendingReceived.clear();
            if (item.seq == own) {
                ownTaken = sent || requeued;
                if (ownId)
                    *ownId = id;
            }
        }
        m_pumping = false;
        return ownTaken;
    }

    // The connection is up on broker (empty: not known, nothing is
    // dropped): waiting items for another broker are dropped, in order,
    // before the others may go. Returns how many were dropped, leaving out
    // those written once at QoS 0 on an earlier connection: they may have
    // arrived, so they are no loss to report.
    std::size_t up(const std::string& broker = {})
    {
        std::size_t dropped = 0;
        {
            std::lock_guard lock(m_lock);
            m_broker = broker;
            for (auto it = m_queue.begin(); it != m_queue.end();) {
                if (!elsewhere(*it)) {
                    ++it;
                    continue;
                }
                dropped += it->written ? 0 : 1;
                m_queueBytesUsed -= it->bytes();
                it = m_queue.erase(it);
            }
            m_up = true;
            offerRemembered();
        }
        pump();
        return dropped;
    }

    // Offers again the retained publications given up whose time has come
    // (see offerAgainAfter), while the connection is up; call it now and
    // then. Returns how many. A non-retained one stays remembered until the
    // same one is made anew.
    std::size_t offerAgain()
    {
        std::size_t offered = 0;
        {
            std::lock_guard lock(m_lock);
            if (m_up)
                offered = offerRemembered();
        }
        if (offered > 0)
            pump();
        return offered;
    }

    // The connection ended: what was handed over is awaited no more. The
    // publications the broker never acknowledged, and the QoS 0 ones not
    // confirmed, go back into the queue by their order key, with new
    // sequence numbers (a late outcome of the old hand-over settles
    // nothing); a QoS 0 one that lost the connection goes at QoS 1 from
    // then on. What waits stays for the next connection.
    Ended down()
    {
        std::lock_guard lock(m_lock);
        dropOvertaken();
        m_up = false;
        Ended ended;
        std::deque<Item> again;
        for (auto& [seq, handed] : m_handedOver) {
            const bool underWay = m_sending && seq == m_sendingSeq;
            m_sendingRequeued = m_sendingRequeued || underWay;
            ended.unfinished += handed.received ? 1 : 0;
            again.push_back(*handed.item);
            again.back().superseded = again.back().superseded || handed.superseded;
        }
        for (const Handed& written : std::exchange(m_unconfirmed, {})) {
            again.push_back(*written.item);
            again.back().written = true;
        }
        m_unconfirmedBytes = 0;
        std::sort(again.begin(), again.end(), older);
        std::vector<Item> lost;  // given up, in turn
        // Told from the Send under way: the library refused that one, having
        // found the connection gone, so it did not lose the connection. Told
        // on another thread (the library's) while the hand-over is under
        // way, the library may have written it and the broker ended the
        // connection for it: it counts like the others.
        const bool refusedHere = m_sending && m_sendingThread == std::this_thread::get_id();
        for (auto it = again.begin(); it != again.end();) {
            if (refusedHere && it->seq == m_sendingSeq) {
                ++it;
                continue;
            }
            if (it->once()) {
                it = again.erase(it);  // goes once: dropped without a word
                continue;
            }
            it->qos = std::max(it->qos, 1);
            if (++it->lostConnections >= m_giveUpAfter) {
                lost.push_back(std::move(*it));
                it = again.erase(it);
                continue;
            }
            ++it;
        }
        ended.again = again.size();
        requeue(std::move(again));
        for (std::size_t n = 0; n < lost.size(); ++n)
            ended.givenUp.push_back(giveUp(lost[n], std::span<const Item>(lost).subspan(n + 1)));
        if (m_reports.size() > MaxGivenUpReports)
            m_reports.erase(m_reports.begin(), m_reports.end() - MaxGivenUpReports);
        ended.waiting = m_queue.size();
        m_handedOver.clear();
        m_unacknowledged = 0;
        m_sendingReceived.clear();
        return ended;
    }

    std::size_t queued() const
    {
        std::lock_guard lock(m_lock);
        return m_queue.size();
    }
    std::size_t inFlight() const
    {
        std::lock_guard lock(m_lock);
        return m_handedOver.size();
    }
    // Publications given up, and those refused as Repeated, since
    // construction.
    std::size_t givenUp() const
    {
        std::lock_guard lock(m_lock);
        return m_givenUpCount;
    }
    std::size_t repeated() const
    {
        std::lock_guard lock(m_lock);
        return m_repeated;
    }
    // The publications given up since the last call, for the owner to
    // report once a connection can carry the report (at most
    // MaxGivenUpReports, the newest).
    std::vector<GivenUp> takeGivenUp()
    {
        std::lock_guard lock(m_lock);
        return std::exchange(m_reports, {});
    }
    // Puts back reports taken but not told (the connection went while they
    // were told): they go ahead of newer ones, within the same bound.
    void putBackGivenUp(std::vector<GivenUp> untold)
    {
        std::lock_guard lock(m_lock);
        untold.insert(untold.end(), m_reports.begin(), m_reports.end());
        m_reports = std::move(untold);
        if (m_reports.size() > MaxGivenUpReports)
            m_reports.erase(m_reports.begin(), m_reports.end() - MaxGivenUpReports);
    }
    // Since when nothing moved although the library holds publications:
    // the latest of the oldest hand-over among them, the last outcome or
    // receipt, and the last moved(); time_point::max() when it holds none.
    std::chrono::steady_clock::time_point stalledSince() const
    {
        std::lock_guard lock(m_lock);
        if (m_handedOver.empty())
            return std::chrono::steady_clock::time_point::max();
        auto oldest = std::chrono::steady_clock::time_point::max();
        for (const auto& [seq, handed] : m_handedOver)
            oldest = std::min(oldest, handed.at);
        return std::max(oldest, m_lastMoved);
    }
    // How long the publications held now may go without moving before their
    // connection is given up: deadline, doubled for each earlier connection
    // that ended with one of them unacknowledged (see MaxStallDoublings).
    std::chrono::milliseconds stallDeadline(std::chrono::milliseconds deadline) const
    {
        std::lock_guard lock(m_lock);
        unsigned lost = 0;
        for (const auto& [seq, handed] : m_handedOver)
            lost = std::max(lost, handed.item->lostConnections);
        return deadline * (1u << std::min(lost, MaxStallDoublings));
    }

private:
    // A publication given up, kept to refuse it again and, retained, to
    // offer it again.
    struct Remembered {
        Item item;
        std::string broker;  // the connection's it was given up on
        std::chrono::steady_clock::time_point at;
    };

    // With the lock held, from here on.
    // Whether a suspect is in flight.
    bool isolating() const
    {
        return std::any_of(m_handedOver.begin(), m_handedOver.end(),
                           [](const auto& handed) { return handed.second.item->lostConnections > 0; });
    }
    // A publication the broker has (an acknowledged QoS 1/2 one, a QoS 0
    // one confirmed) overtakes the older ones on its topic still awaited
    // (QoS 1, or retained): marked, they are not sent again (see down()).
    void overtake(const Item& newer)
    {
        for (auto& [seq, handed] : m_handedOver) {
            const Item& older = *handed.item;
            if (older.order >= newer.order || older.topic != newer.topic)
                continue;
            const bool dropped = older.qos == 1 || (older.qos == 2 && older.retained);
            handed.overtaken = handed.overtaken || dropped;
            handed.superseded = true;
        }
    }
    void dropOvertaken()
    {
        std::erase_if(m_handedOver, [](const auto& handed) { return handed.second.overtaken; });
    }
    // Puts items that go again into the queue by their order key, with new
    // sequence numbers.
    static bool older(const Item& a, const Item& b) { return a.order < b.order; }
    void requeue(std::deque<Item> again)
    {
        std::sort(again.begin(), again.end(), older);
        for (Item& item : again) {
            item.seq = ++m_lastSeq;
            m_queueBytesUsed += item.bytes();
        }
        std::deque<Item> merged;
        std::merge(std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()),
                   std::make_move_iterator(m_queue.begin()), std::make_move_iterator(m_queue.end()),
                   std::back_inserter(merged), older);
        m_queue = std::move(merged);
    }
    void forget(const std::string& topic)
    {
        const auto it = m_remembered.find(topic);
        if (it == m_remembered.end())
            return;
        m_rememberedBytes -= it->second.item.bytes();
        m_remembered.erase(it);
    }
    // Kept whole to be offered again, with one connection left; the oldest
    // memories go first past the bounds. One larger than the whole memory
    // is not kept and makes it forget nothing else (an older memory of its
    // topic ends all the same: it is newer). False when not kept.
    bool remember(Item item)
    {
        forget(item.topic);
        if (item.bytes() > MaxRememberedBytes)
            return false;
        while (!m_remembered.empty() && (m_remembered.size() >= MaxRemembered ||
                                              m_rememberedBytes + item.bytes() > MaxRememberedBytes)) {
            const auto oldest = std::min_element(m_remembered.begin(), m_remembered.end(),
                                                 [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
            forget(oldest->first);
        }
        item.lostConnections = m_giveUpAfter - 1;
        item.superseded = false;
        m_rememberedBytes += item.bytes();
        const std::string topic = item.topic;
        m_remembered.emplace(topic, Remembered{std::move(item), m_broker, std::chrono::steady_clock::now()});
        return true;
    }
    // Whether a remembered publication is due: given up on another broker
    // than the connection's, or long enough ago.
    bool due(const Remembered& kept, std::chrono::steady_clock::time_point now) const
    {
        const bool moved = !m_broker.empty() && !kept.broker.empty() && kept.broker != m_broker;
        return moved || now - kept.at >= m_offerAgainAfter;
    }
    // Requeues the retained publications remembered that are due. Returns
    // how many. Nothing is allocated while none is due: the link's worker
    // looks every second, and a thread that allocates gets a malloc arena of
    // its own (64 MiB of address space).
    std::size_t offerRemembered()
    {
        const auto now = std::chrono::steady_clock::now();
        const auto dueRetained = [&](const Remembered& kept) { return kept.item.retained && due(kept, now); };
        if (std::none_of(m_remembered.begin(), m_remembered.end(),
                         [&](const auto& kept) { return dueRetained(kept.second); }))
            return 0;
        std::deque<Item> again;
        for (auto it = m_remembered.begin(); it != m_remembered.end();) {
            const Remembered& kept = it->second;
            if (!dueRetained(kept)) {
                ++it;
                continue;
            }
            // One for another broker's caller is not for this connection.
            // The state itself goes: its clearing, waiting still, would land
            // over it.
            if (!elsewhere(kept.item)) {
                again.push_back(kept.item);
                dropClearing(kept.item.topic);
            }
            m_rememberedBytes -= kept.item.bytes();
            it = m_remembered.erase(it);
        }
        const std::size_t offered = again.size();
        requeue(std::move(again));
        return offered;
    }
    // Gives up an item: drops its waiting copies (the same topic and payload,
    // retained or not: the broker would refuse them alike, up to the first
    // other payload of the topic), counts the loss and keeps its report. It
    // is remembered unless a newer publication of its topic was made (one
    // waiting, one given up with it in `later`, or one acknowledged while it
    // was awaited); a retained one so left newest is cleared on the broker.
    GivenUp giveUp(Item& gone, std::span<const Item> later)
    {
        GivenUp lost{gone.topic, gone.bytes(), gone.retained, gone.lostConnections, 0, gone.order};
        bool newer = gone.superseded;
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            const bool after = it->topic == gone.topic && it->order > gone.order && !it->once();
            if (after && !newer && it->payload == gone.payload) {
                m_queueBytesUsed -= it->bytes();
                it = m_queue.erase(it);
                ++lost.copies;
                continue;
            }
            newer = newer || after;
            ++it;
        }
        newer = newer || std::any_of(later.begin(), later.end(),
                                     [&](const Item& item) { return item.topic == gone.topic; });
        ++m_givenUpCount;
        if (!newer && gone.retained && gone.clearedOn != m_broker) {
            Item clearing{0, gone.topic, {}, 1, true, gone.broker, gone.order};
            clearing.kind = Kind::Clearing;
            std::deque<Item> one;
            one.push_back(std::move(clearing));
            requeue(std::move(one));
            gone.clearedOn = m_broker;
            lost.cleared = true;
        }
        if (!newer)
            lost.remembered = remember(std::move(gone));
        else
            forget(gone.topic);
        m_reports.push_back(lost);
        return lost;
    }
    void dropClearing(const std::string& topic)
    {
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (it->kind != Kind::Clearing || it->topic != topic) {
                ++it;
                continue;
            }
            m_queueBytesUsed -= it->bytes();
            it = m_queue.erase(it);
        }
    }
    // Takes the oldest unconfirmed QoS 0 publications as read while more are
    // kept than MaxUnconfirmed, or than the queue's byte bound holds beside
    // what waits.
    void trimUnconfirmed()
    {
        while (!m_unconfirmed.empty() && (m_unconfirmed.size() > MaxUnconfirmed ||
                                          m_unconfirmedBytes + m_queueBytesUsed > m_queueBytes)) {
            m_unconfirmedBytes -= m_unconfirmed.front().item->bytes();
            m_unconfirmed.pop_front();
        }
    }
    // Whether a publication made by the owner is handed over.
    bool holdsMade() const
    {
        return std::any_of(m_handedOver.begin(), m_handedOver.end(),
                           [](const auto& handed) { return !handed.second.item->once(); });
    }
    // Whether the item is for another broker than the connection's (both
    // known).
    bool elsewhere(const Item& item) const
    {
        return !item.broker.empty() && !m_broker.empty() && item.broker != m_broker;
    }

    const Send m_send;
    mutable std::mutex m_lock;
    std::deque<Item> m_queue;
    std::size_t m_queueBytesUsed = 0;
    struct Handed {
        std::shared_ptr<const Item> item;  // kept to be sent again
        std::chrono::steady_clock::time_point at;
        uint64_t turn = 0;       // of the hand-over, among all
        bool overtaken = false;  // by a newer one on its topic, acknowledged
        bool superseded = false; // likewise, but it goes again (a QoS 2 event)
        int messageId = 0;       // the library's, once the hand-over returned
        bool received = false;   // PUBREC came, PUBCOMP not yet
    };
    std::map<uint64_t, Handed> m_handedOver;  // by sequence number
    uint64_t m_turns = 0;
    // QoS 0 ones written, in turn; an answer to a later one confirms them.
    std::deque<Handed> m_unconfirmed;
    // The broker answered a hand-over of this turn: it read the QoS 0 ones
    // written before, which so overtake older ones on their topics too.
    void confirm(uint64_t turn)
    {
        std::erase_if(m_unconfirmed, [&](const Handed& written) {
            if (written.turn >= turn)
                return false;
            m_unconfirmedBytes -= written.item->bytes();
            overtake(*written.item);
            return true;
        });
    }
    std::size_t m_unconfirmedBytes = 0;
    std::size_t m_unacknowledged = 0;      // QoS 1/2 among them
    std::chrono::steady_clock::time_point m_lastMoved;
    bool m_sending = false;                  // a hand-over is under way
    uint64_t m_sendingSeq = 0;               // of that item
    std::thread::id m_sendingThread;         // that hands it over
    bool m_sendingRequeued = false;          // down() put that item back
    std::vector<int> m_sendingReceived;      // receipts heard meanwhile
    uint64_t m_lastSeq = 0;
    std::size_t m_fullRun = 0;  // refused as Full since the queue last took one
    bool m_pumping = false;
    bool m_up = false;
    std::string m_broker;  // the last connection's; empty: not known
    int m_maxInflight = DefaultMaxInflight;
    unsigned m_giveUpAfter = DefaultGiveUpAfter;
    std::map<std::string, Remembered> m_remembered;  // given up, by topic
    std::size_t m_rememberedBytes = 0;
    inline static std::atomic<long long> s_offerAgainAfter{DefaultOfferAgainAfter.count()};
    std::chrono::milliseconds m_offerAgainAfter{s_offerAgainAfter.load()};
    std::vector<GivenUp> m_reports;  // not yet taken by the owner
    std::size_t m_givenUpCount = 0;
    std::size_t m_repeated = 0;
    std::size_t m_queueMessages = DefaultQueueMessages;
    std::size_t m_queueBytes = DefaultQueueBytes;
};
