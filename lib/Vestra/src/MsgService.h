#pragma once
// A service whose task takes messages from a bounded queue on the service's
// thread and hands each to S::onMessage for its type; when no message came
// within the idle period it calls onIdle() instead.
//
//   class Engine : public MsgService<Engine> {
//   public:
//       Engine() : MsgService("Engine") {}
//       ~Engine() override { stop(); waitStop(); }
//       void onMessage(Request request);
//   };
#include <atomic>
#include <memory>
#include <string>

#include "BaseMessage.h"
#include "Message.h"
#include "Queue.h"
#include "Service.h"

template <typename S>
class MsgService : public Vestra::Service {
public:
    static constexpr int QueueCapacity = 100;
    static constexpr int DefaultIdlePeriod = 100;

    explicit MsgService(const std::string& name) : Vestra::Service(name), m_queue(QueueCapacity) {}

    // Stops and joins the service, then deletes the messages still queued
    // without handling them. A derived service whose handlers use its own
    // members stops in its own destructor, before they go away.
    ~MsgService() override
    {
        stop();
        waitStop();
        BaseMessage* message = nullptr;
        while (m_queue.receive(0, message))
            delete message;
    }

    using Vestra::Service::isRunning;
    using Vestra::Service::name;
    using Vestra::Service::run;
    using Vestra::Service::stop;
    using Vestra::Service::waitStop;

    // Queues the value for S::onMessage on the service's thread. Dropped
    // silently while the service is not running; refused with an error log
    // when the queue is full. True when queued.
    template <typename T>
    bool sendMsg(const T& value)
    {
        if (!isRunning())
            return false;
        auto message = std::make_unique<Message<T, S>>("", value, static_cast<S*>(this));
        if (!m_queue.send(message.get())) {
            log(Log::Error, "Failed to store message in queue");
            return false;
        }
        message.release();  // the queue owns it now
        return true;
    }

protected:
    void task() override
    {
        while (isRunning()) {
            BaseMessage* received = nullptr;
            if (m_queue.receive(m_idlePeriod.load(), received)) {
                std::unique_ptr<BaseMessage> message(received);
                message->handler();
            } else {
                onIdle();
            }
        }
    }

    // Called on the service's thread when the idle period passed without a
    // message; with an idle period of 0 it is called back to back.
    virtual void onIdle() {}

    // Takes effect at the next wait.
    void setIdlePeriod(int milliseconds) { m_idlePeriod.store(milliseconds); }
    int idlePeriod() const { return m_idlePeriod.load(); }

private:
    Queue<BaseMessage*> m_queue;
    std::atomic<int> m_idlePeriod{DefaultIdlePeriod};
};
