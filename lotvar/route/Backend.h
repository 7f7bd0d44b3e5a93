#pragma once
// The read side of one route document in its dialect: identity, name, trip,
// path, stops, GPS offset and the simulation and recording switches.
#include <QGeoCoordinate>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVector>

class Poi;

using RoutePath = QVector<QGeoCoordinate>;

class Backend {
public:
    enum Type { Qiro = 0, Tram = 1 };

    Backend(const QJsonDocument& document, Type type);
    virtual ~Backend();

    virtual QJsonValue id() = 0;
    virtual QJsonValue name() = 0;
    virtual QJsonValue trip() = 0;
    virtual int gpsOffset() const = 0;
    virtual void setGpsOffset(int offset) = 0;
    virtual RoutePath getPath() = 0;
    // Appends newly made stops (owned by the caller) without clearing.
    virtual void getPoi(QVector<Poi*>& pois) = 0;
    virtual bool isSimulation() = 0;
    virtual bool isRecEnabled();

    Type type() const { return mType; }
    const QJsonDocument& document() const { return mDocument; }

protected:
    QJsonObject root() const { return mDocument.object(); }
    QJsonObject routeObject() const { return root().value("route").toObject(); }
    // The shared readers of both dialects.
    int offsetFromRoute() const;
    void storeOffset(int offset);
    bool simulationFlag() const;
    // The path text's pairs; latitude first when latFirst.
    RoutePath pathFrom(const QJsonValue& geometry, bool latFirst) const;

    QJsonDocument mDocument;
    Type mType;
};

class QiroBackend : public Backend {
public:
    explicit QiroBackend(const QJsonDocument& document);

    QJsonValue id() override;
    QJsonValue name() override;
    QJsonValue trip() override;
    int gpsOffset() const override;
    void setGpsOffset(int offset) override;
    RoutePath getPath() override;
    void getPoi(QVector<Poi*>& pois) override;
    bool isSimulation() override;
};

class TramBackend : public Backend {
public:
    explicit TramBackend(const QJsonDocument& document);

    QJsonValue id() override;
    QJsonValue name() override;
    QJsonValue trip() override;
    int gpsOffset() const override;
    void setGpsOffset(int offset) override;
    RoutePath getPath() override;
    void getPoi(QVector<Poi*>& pois) override;
    bool isSimulation() override;
};

// A JSON number without fractional part as its value, anything else 0.
int jsonInteger(const QJsonValue& value);
