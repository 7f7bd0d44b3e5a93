#pragma once
// Replays a recorded NMEA file: the valid RMC sentences become a list of
// fixes, emitted one per timer tick, with speed factor, pause, stop and a
// jump to a percentage of the file.
#include <QGeoPositionInfo>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

class GPSSimulator : public QObject {
    Q_OBJECT
public:
    explicit GPSSimulator(const QString& file, QObject* parent = nullptr);

    // Percent of the fixes played, 0 without fixes.
    double progress() const;
    int index() const { return m_index; }
    int count() const { return m_fixes.size(); }
    int interval() const { return m_timer.interval(); }
    bool isPlaying() const { return m_timer.isActive(); }

    // The position of one RMC sentence; false when it is not a valid fix.
    static bool parseRMC(const QByteArray& line, QGeoPositionInfo& position);

public slots:
    void play();
    void stop();
    void pause();
    void setPosition(double percent);
    // Ticks every 1000 / speed ms, at least 100 ms; speeds of 0 or below are
    // ignored.
    void setSpeed(double speed);
    void setFile(const QString& filename);

signals:
    void positionUpdated(const QGeoPositionInfo& info);
    void started(const QString& file);
    void stopped();
    void finished();
    void error(const QString& text);
    void statusUpdated(double percent, bool isPaused);

private slots:
    void onTimerTimeout();

private:
    void loadSimulation(const QString& file);
    void processNMEA(const QByteArray& line);

    QVector<QGeoPositionInfo> m_fixes;
    QString m_file;
    QTimer m_timer;
    int m_index = 0;
};
