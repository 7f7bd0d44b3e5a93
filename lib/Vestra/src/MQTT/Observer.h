#pragma once
// Life-cycle notifications of an MQTT::Client; override what you need.

namespace MQTT {

class Observer {
public:
    virtual ~Observer() = default;
    virtual void onConnected() {}
    virtual void onStarting() {}
    virtual void onStopping() {}
    virtual void onDisconnected() {}
};

} // namespace MQTT
