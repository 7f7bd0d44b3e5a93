/*
 * Gives each newly constructed message the next id from a process-wide atomic counter; clones keep
 * their source's id.
 */
#include "BaseMessage.h"

#include <atomic>

BaseMessage::BaseMessage(const std::string& name) : m_name(name), m_id(getUniqueId())
{
}

std::unique_ptr<BaseMessage> BaseMessage::clone() const
{
    return std::unique_ptr<BaseMessage>(new BaseMessage(*this));
}

uint64_t BaseMessage::getUniqueId()
{
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}
