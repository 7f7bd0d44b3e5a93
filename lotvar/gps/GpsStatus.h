#pragma once
// The record behind the GPS status document: fix kind, service state and the
// running simulation. `changed` fires only when something changed.
#include <QObject>
#include <QString>

class GpsStatus : public QObject {
    Q_OBJECT
public:
    enum Fix { NoFix = 0, Fix2D = 1, Fix3D = 2 };
    Q_ENUM(Fix)
    enum State { Initializing = 0, Disabled = 1, Ok = 2, Error = 3 };
    Q_ENUM(State)

    explicit GpsStatus(QObject* parent = nullptr);

    Fix getFix() const { return m_fix; }
    State getState() const { return m_state; }
    bool getHasSimulation() const { return m_hasSimulation; }
    QString getRouteId() const { return m_routeId; }
    QString getFile() const { return m_file; }
    QString getError() const { return m_error; }

    void setFix(Fix fix);
    void setState(State state);
    // Records a simulation; `changed` only when one of the texts differs.
    void setSimulation(const QString& routeId, const QString& file, const QString& error);
    void unsetSimulation();

signals:
    void changed();

private:
    Fix m_fix = NoFix;
    State m_state = Disabled;
    bool m_hasSimulation = false;
    QString m_routeId;
    QString m_file;
    QString m_error;
};
