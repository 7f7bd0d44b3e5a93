#pragma once
// Received commands handed from the MQTT library's callback thread to the
// service's own threads, which only queues them. Two bounded lanes of one
// thread each, both in arrival order: replies that only read the service's
// state (status, info, settings), and every other command. A slow device
// delays the commands behind it, never the broker link or those replies.
// Each lane is bounded in count and in the bytes its jobs hold; a payload
// past MQTT::MaxPayloadBytes is refused before anything is queued. The lanes'
// threads stay between commands.
#include <cstddef>
#include <functional>
#include <set>
#include <string>

#include "MQTT/Payload.h"
#include "WorkQueue.h"

namespace MQTT {

class Inbox {
public:
    static constexpr size_t DefaultCapacity = MaxWaitingCommands;
    // A few payloads of the largest size taken, per lane.
    static constexpr size_t DefaultBytes = 4 * MaxPayloadBytes;

    // One lane's bounds: the jobs it keeps waiting or running, and the
    // payload bytes they hold.
    struct Bounds {
        size_t count = DefaultCapacity;
        size_t bytes = DefaultBytes;
    };

    enum class Admission {
        Taken,
        Full,      // the lane holds its count or bytes already
        TooLarge,  // the payload is past MaxPayloadBytes
        Closed,
    };
    // The text a refusal is answered with.
    static const char* refusal(Admission admission)
    {
        switch (admission) {
        case Admission::Taken:
            return "";
        case Admission::Full:
            return "Too many requests waiting";
        case Admission::TooLarge:
            return "Invalid payload: too large";
        case Admission::Closed:
            return "Service is stopping";
        }
        return "Refused";
    }

    // replies: the command names served on the reply lane.
    explicit Inbox(std::set<std::string> replies, size_t capacity = DefaultCapacity, size_t bytes = DefaultBytes)
        : Inbox(std::move(replies), Bounds{capacity, bytes}, Bounds{capacity, bytes})
    {
    }
    Inbox(std::set<std::string> replies, Bounds replyLane, Bounds commandLane)
        : Inbox([names = std::move(replies)](const std::string& command) { return names.count(command) > 0; },
                replyLane, commandLane)
    {
    }
    // isReply tells the commands served on the reply lane.
    using ReplyRule = std::function<bool(const std::string& command)>;
    Inbox(ReplyRule isReply, Bounds replyLane, Bounds commandLane)
        : m_isReply(std::move(isReply)),
          m_replyLane(1, replyLane.count, replyLane.bytes),
          m_commandLane(1, commandLane.count, commandLane.bytes)
    {
    }

    // False when the command's lane is full or closed: nothing was queued,
    // and the caller answers with a refusal.
    bool post(const std::string& command, std::function<void()> job)
    {
        return offer(command, 0, std::move(job)) == Admission::Taken;
    }

    // The same for a job that holds a payload of payloadBytes (its size is
    // checked first, then counted against the lane's bytes until the job has
    // run); failed is called on the lane with the text of what the job threw,
    // so that the command is answered. Anything but Taken: nothing was
    // queued, and the caller answers with refusal(). inPlace: a job that
    // only reads what the service holds and never blocks runs on the
    // caller's thread when its lane is idle (the order holds), which saves
    // the hand-over to the lane's thread.
    Admission offer(const std::string& command, size_t payloadBytes, std::function<void()> job,
                    Vestra::WorkQueue::Failure failed = {}, bool inPlace = false)
    {
        if (payloadBytes > MaxPayloadBytes)
            return Admission::TooLarge;
        Vestra::WorkQueue& queue = lane(command);
        const auto admission = inPlace ? queue.runOrOffer(std::move(job), payloadBytes, std::move(failed))
                                       : queue.offer(std::move(job), payloadBytes, std::move(failed));
        switch (admission) {
        case Vestra::WorkQueue::Admission::Taken:
            return Admission::Taken;
        case Vestra::WorkQueue::Admission::Full:
            return Admission::Full;
        case Vestra::WorkQueue::Admission::Closed:
            return Admission::Closed;
        }
        return Admission::Closed;
    }

    // Jobs waiting or running on the command's lane, and the bytes they hold.
    size_t pending(const std::string& command) const { return lane(command).pending(); }
    size_t pendingBytes(const std::string& command) const { return lane(command).pendingBytes(); }

    // Drops what waits and waits for the jobs under way; call before the
    // members the jobs use go. Returns the jobs dropped.
    size_t close()
    {
        const size_t dropped = m_commandLane.close();
        return dropped + m_replyLane.close();
    }

private:
    Vestra::WorkQueue& lane(const std::string& command)
    {
        return m_isReply(command) ? m_replyLane : m_commandLane;
    }
    const Vestra::WorkQueue& lane(const std::string& command) const
    {
        return m_isReply(command) ? m_replyLane : m_commandLane;
    }

    const ReplyRule m_isReply;
    Vestra::WorkQueue m_replyLane;
    Vestra::WorkQueue m_commandLane;
};

} // namespace MQTT
