#pragma once
// Keeps what happens while the vehicle follows a route (the track driven,
// the route's status and stop events, GPS losses, the modem's signal and
// state) and writes it as one KML document per trip into the record folder.
// The document is built and written on the record writer's thread, from a
// copy taken when the record is due.
#include <QDateTime>
#include <QFileInfo>
#include <QFutureWatcher>

#include <atomic>
#include <QGeoCoordinate>
#include <QGeoPositionInfo>
#include <QJsonValue>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVector>

#include <mutex>
#include <vector>

#include "RecordWriter.h"

class Configuration;
class Route;

class RouteRecorder : public QObject {
    Q_OBJECT
public:
    struct Event {
        QString name;
        QString description;
        QGeoCoordinate coordinate;
        QDateTime time;
    };

    // sync flushes each written record to the medium (fsync by default).
    explicit RouteRecorder(Configuration& config, QObject* parent = nullptr, RecordWriter::Sync sync = {});
    ~RouteRecorder() override;

    bool isRecording() const { return mRoute != nullptr; }
    // Hands the trip's record as it stands to the writer.
    void flushKmlToDisk();
    // Waits until every record handed over is on disk; false at the deadline.
    bool waitIdle(int ms) const { return mWriter.waitIdle(ms); }
    // The record file of the trip in progress (empty while idle).
    QString recordFile() const;

    // Clean-up of the record folder: upload (zipped, by FTP) and removal of
    // old records, run on the global thread pool.
    void scheduleCleanup();
    void performCleanup();
    QFileInfoList getRecordsBefore(const QString& dir, const QDateTime& limit) const;
    void uploadRecords(const QString& dir);
    bool uploadRecord(const QUrl& url, const QFileInfo& record, bool compress);
    void removeOldRecords(const QString& dir);
    QString deviceSerialNo() const;
    // Where the serial number is read from ("/etc/serialnumber").
    void setSerialNumberFile(const QString& path) { mSerialNumberFile = path; }
    bool isCleanupRunning() const { return mCleanupWatcher.isRunning(); }
    int cleanupInterval() const { return mCleanupTimer.isActive() ? mCleanupTimer.interval() : -1; }

signals:
    void cleanupFinished();

public slots:
    void onRouteStarted(Route* route);
    void onRouteEnded();
    void onPositionUpdated(const QGeoPositionInfo& position);
    void onLostGpsSignal();
    void onModemSignalUpdated(double signal, const QString& access);
    void onModemStateUpdated(const QString& state, const QString& info);

private:
    void connectToRouteEvents();
    void addRouteEvent(const QString& name, const QString& description);
    void addStopEvent(const char* kind, const QJsonValue& poi);


    Route* mRoute = nullptr;
    Configuration& mConfig;
    QVector<QGeoCoordinate> mTrack;
    QVector<Event> mRouteEvents;
    QVector<Event> mModemEvents;
    QDateTime mStartTime;
    QVector<QMetaObject::Connection> mConnections;
    RecordWriter mWriter;

    void cleanupTask();
    QString mSerialNumberFile = QStringLiteral("/etc/serialnumber");
    QTimer mCleanupTimer;
    QFutureWatcher<void> mCleanupWatcher;
    // Every task not yet finished: two clean-ups may overlap.
    std::vector<QFuture<void>> mCleanupTasks;
    // Raised before a clean-up is handed over and as its last step: orders
    // the hand-overs Qt makes under its own lock for the thread checker.
    std::atomic<unsigned> mCleanupHandOffs{0};
    std::mutex mCleanupMutex;
};
