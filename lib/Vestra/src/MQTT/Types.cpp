/*
 * Converts QoS by explicit switches, because a plain cast would send AtLeastOnce, whose value is
 * 0, as wire QoS 0.
 */
#include "MQTT/Types.h"

namespace MQTT {

int toMqttQos(QoS qos)
{
    switch (qos) {
    case QoS::AtLeastOnce:
        return 1;
    case QoS::ExactlyOnce:
        return 2;
    case QoS::AtMostOnce:
        break;
    }
    return 0;
}

QoS fromMqttQos(int qos)
{
    switch (qos) {
    case 1:
        return QoS::AtLeastOnce;
    case 2:
        return QoS::ExactlyOnce;
    default:
        return QoS::AtMostOnce;
    }
}

} // namespace MQTT
