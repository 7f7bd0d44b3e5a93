#pragma once
// Messages of the service-side MQTT client and the QoS and retain flags in
// the system's own numbering, which differs from MQTT's on the wire.
#include <string>

namespace MQTT {

// 0 is MQTT QoS 1, 1 is QoS 0, 2 is QoS 2.
enum class QoS { AtLeastOnce = 0, AtMostOnce = 1, ExactlyOnce = 2 };

enum class Retained { Yes = 0, No = 1 };

// QoS number on the wire, and back (anything unknown reads as QoS 0).
int toMqttQos(QoS qos);
QoS fromMqttQos(int qos);

struct Message {
    Message(std::string topic, std::string payload, Retained retained, QoS qos)
        : topic(std::move(topic)), payload(std::move(payload)), retained(retained), qos(qos)
    {
    }

    std::string topic;
    std::string payload;
    Retained retained;
    QoS qos;
};

} // namespace MQTT
