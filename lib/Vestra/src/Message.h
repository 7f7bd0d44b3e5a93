#pragma once
// A queued value of type T for the service S, whose onMessage(T) handles it.
// onMessage must be reachable from here (public, or S befriends Message).
#include <memory>
#include <string>

#include "BaseMessage.h"

template <typename T, typename S>
class Message : public BaseMessage {
public:
    Message(const std::string& name, const T& data, S* service) : BaseMessage(name), m_data(data), m_service(service) {}

    std::unique_ptr<BaseMessage> clone() const override { return std::unique_ptr<BaseMessage>(new Message(*this)); }

    void handler() const override { m_service->onMessage(T(m_data)); }

    const T& data() const { return m_data; }
    S* service() const { return m_service; }

protected:
    Message(const Message&) = default;

private:
    T m_data;
    S* m_service;
};
