#pragma once
// Tells the dialect of a route document by checking it field by field, logs
// the first problem of each dialect and makes the matching backend.
#include <QJsonDocument>

class Backend;

class BackendFactory {
public:
    virtual ~BackendFactory();

    // A new backend owned by the caller; null when neither dialect fits.
    Backend* create(const QJsonDocument& document);
    bool isQiro(const QJsonDocument& document);
    bool isTram(const QJsonDocument& document);
};
