#pragma once
// Received commands handed from the MQTT library's callback thread to the
// service's own threads, which only queues them. Two bounded lanes of one
// thread each, both in arrival order: replies that only read the service's
// state (status, info, settings), and every other command. A slow device
// delays the commands behind it, never the broker link or those replies.
#include <cstddef>
#include <functional>
#include <set>
#include <string>

#include "WorkQueue.h"

namespace MQTT {

class Inbox {
public:
    static constexpr size_t DefaultCapacity = 100;

    // replies: the command names served on the reply lane.
    explicit Inbox(std::set<std::string> replies, size_t capacity = DefaultCapacity)
        : m_replies(std::move(replies)), m_replyLane(1, capacity), m_commandLane(1, capacity)
    {
    }

    // False when the command's lane is full or closed: nothing was queued,
    // and the caller answers with a refusal.
    bool post(const std::string& command, std::function<void()> job)
    {
        return (m_replies.count(command) ? m_replyLane : m_commandLane).submit(std::move(job));
    }

    // Drops what waits and waits for the jobs under way; call before the
    // members the jobs use go.
    void close()
    {
        m_commandLane.close();
        m_replyLane.close();
    }

private:
    const std::set<std::string> m_replies;
    Vestra::WorkQueue m_replyLane;
    Vestra::WorkQueue m_commandLane;
};

} // namespace MQTT
