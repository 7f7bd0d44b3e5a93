#pragma once
// Tells the dialect of a route document by checking it field by field, logs
// the first problem of each dialect and makes the matching backend.
#include <QJsonDocument>
#include <QStringList>

#include "Backend.h"
#include "MQTT/Members.h"

class BackendFactory {
public:
    virtual ~BackendFactory();

    // A new backend owned by the caller; null when neither dialect fits.
    Backend* create(const QJsonDocument& document);
    bool isQiro(const QJsonDocument& document);
    bool isTram(const QJsonDocument& document);

    // Each dialect's members: those it needs (checked before a document is
    // taken, in this order) and those its reader takes when they are there.
    static const ::MQTT::Members& members(Backend::Type type);
    // The names of the needed members right below path ("route/stops/*").
    static QStringList required(Backend::Type type, const QString& path);
};
