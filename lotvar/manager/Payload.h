#pragma once
// The one reading of a broker payload in Lotvar, for both halves: bounded in
// size and depth, and refusing an object that names a key twice before Qt's
// parser sees it (Qt 5.15 leaks the object or array such a key replaces, so
// one client repeating a message would grow the service without end).
#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include "MQTT/Payload.h"

namespace manager {

// The bounds every service takes a payload within.
constexpr qsizetype MaxPayloadBytes = static_cast<qsizetype>(MQTT::MaxPayloadBytes);
constexpr int MaxPayloadDepth = static_cast<int>(MQTT::MaxPayloadDepth);

struct ParsedPayload {
    QJsonDocument document;
    QString error; // empty when the payload was taken; never quotes it
    bool ok() const { return error.isEmpty(); }
};

ParsedPayload parsePayload(const QByteArray& data);

// The response topic of a request topic ("<command>/request/<id>" gives
// "<command>/response/<id>"); empty when the topic is no request.
QByteArray responseTopic(const QByteArray& requestTopic);

} // namespace manager
