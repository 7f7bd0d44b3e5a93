#include "RouteRecorder.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <kml/base/color32.h>
#include <kml/dom.h>
#include <kml/dom/xsd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include "Configuration.h"
#include "FtpClient.h"
#include "Number.h"
#include "Poi.h"
#include "Route.h"
#include "SimulationPath.h"
#include "qtmqtt/RegularQFile.h"

namespace {

const QString RouteRecorderTag = QStringLiteral("[RouteRecorder] ");

// Route events: a letter-E paddle; modem events: a green-stars paddle.
const char* const RouteEventIcon = "https://maps.google.com/mapfiles/kml/paddle/E.png";
const char* const RouteEventListIcon = "https://maps.google.com/mapfiles/kml/paddle/E-lv.png";
const char* const ModemEventIcon = "https://maps.google.com/mapfiles/kml/paddle/grn-stars.png";
const char* const ModemEventListIcon = "https://maps.google.com/mapfiles/kml/paddle/grn-stars-lv.png";

// A name field of the record file: blanks removed; path separators and
// control characters, which would lead the file out of the record folder
// or into the upload's commands, become "_".
QString fileField(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        if (c == ' ')
            continue;
        out += (c == '/' || c == '\\' || c.category() == QChar::Other_Control) ? QChar('_') : c;
    }
    return out;
}

kmldom::CoordinatesPtr coordinates(kmldom::KmlFactory* factory, const QVector<QGeoCoordinate>& points)
{
    kmldom::CoordinatesPtr c = factory->CreateCoordinates();
    for (const QGeoCoordinate& p : points)
        c->add_latlng(p.latitude(), p.longitude());
    return c;
}

kmldom::PlacemarkPtr pointPlacemark(kmldom::KmlFactory* factory, const QString& name, const QGeoCoordinate& at)
{
    kmldom::PointPtr point = factory->CreatePoint();
    point->set_coordinates(coordinates(factory, {at}));
    kmldom::PlacemarkPtr placemark = factory->CreatePlacemark();
    placemark->set_name(name.toStdString());
    placemark->set_geometry(point);
    return placemark;
}

kmldom::PlacemarkPtr linePlacemark(kmldom::KmlFactory* factory, const char* name,
                                   const QVector<QGeoCoordinate>& points, uint32_t colour, double width)
{
    kmldom::LineStringPtr line = factory->CreateLineString();
    line->set_coordinates(coordinates(factory, points));
    kmldom::LineStylePtr lineStyle = factory->CreateLineStyle();
    lineStyle->set_color(kmlbase::Color32(colour));
    lineStyle->set_width(width);
    kmldom::StylePtr style = factory->CreateStyle();
    style->set_linestyle(lineStyle);
    kmldom::PlacemarkPtr placemark = factory->CreatePlacemark();
    placemark->set_name(name);
    placemark->set_styleselector(style);
    placemark->set_geometry(line);
    return placemark;
}

kmldom::FolderPtr eventFolder(kmldom::KmlFactory* factory, const char* name, const QVector<RouteRecorder::Event>& events,
                              uint32_t labelColour, const char* icon, const char* listIcon)
{
    kmldom::FolderPtr folder = factory->CreateFolder();
    folder->set_name(name);
    folder->set_visibility(false);
    for (const RouteRecorder::Event& e : events) {
        kmldom::PlacemarkPtr placemark = pointPlacemark(factory, e.time.toString("hh:mm:ss") + " " + e.name, e.coordinate);
        placemark->set_description(e.description.toStdString());
        placemark->set_visibility(false);
        kmldom::IconStyleIconPtr iconRef = factory->CreateIconStyleIcon();
        iconRef->set_href(icon);
        kmldom::IconStylePtr iconStyle = factory->CreateIconStyle();
        iconStyle->set_scale(1.2);
        iconStyle->set_icon(iconRef);
        kmldom::LabelStylePtr labelStyle = factory->CreateLabelStyle();
        labelStyle->set_color(kmlbase::Color32(labelColour));
        kmldom::ItemIconPtr item = factory->CreateItemIcon();
        item->set_href(listIcon);
        kmldom::ListStylePtr listStyle = factory->CreateListStyle();
        listStyle->add_itemicon(item);
        kmldom::StylePtr style = factory->CreateStyle();
        style->set_iconstyle(iconStyle);
        style->set_labelstyle(labelStyle);
        style->set_liststyle(listStyle);
        placemark->set_styleselector(style);
        folder->add_feature(placemark);
    }
    return folder;
}

bool isStop(const Poi* poi)
{
    return poi->type() == "station" || poi->type() == "stop";
}

struct Mark {
    QString name;
    QGeoCoordinate at;
};

// What one record file holds, copied on the event loop's thread (the route
// and its points of interest live there) for the writer's thread.
struct Record {
    QString title;
    QVector<QGeoCoordinate> track;
    RoutePath geometry;
    QVector<Mark> stops;
    QVector<Mark> others;
    QVector<RouteRecorder::Event> routeEvents;
    QVector<RouteRecorder::Event> modemEvents;
};

kmldom::FolderPtr markFolder(kmldom::KmlFactory* factory, const char* name, const QVector<Mark>& marks)
{
    kmldom::FolderPtr folder = factory->CreateFolder();
    folder->set_name(name);
    for (const Mark& m : marks)
        folder->add_feature(pointPlacemark(factory, m.name, m.at));
    return folder;
}

QByteArray buildKml(const Record& r)
{
    kmldom::KmlFactory* factory = kmldom::KmlFactory::GetFactory();
    kmldom::FolderPtr top = factory->CreateFolder();
    top->set_name(r.title.toStdString());
    top->add_feature(linePlacemark(factory, "Bus", r.track, 0xff0000ff, 4));
    top->add_feature(linePlacemark(factory, "Route", r.geometry, 0xff00ffff, 2));
    top->add_feature(pointPlacemark(factory, "LINESTRING Start", r.geometry.isEmpty() ? QGeoCoordinate() : r.geometry.first()));
    top->add_feature(pointPlacemark(factory, "LINESTRING End", r.geometry.isEmpty() ? QGeoCoordinate() : r.geometry.last()));
    top->add_feature(markFolder(factory, "Stops", r.stops));
    top->add_feature(markFolder(factory, "Traffic Lights & Junctions", r.others));
    top->add_feature(eventFolder(factory, "Route Events", r.routeEvents, 0xff0000ff, RouteEventIcon, RouteEventListIcon));
    top->add_feature(eventFolder(factory, "Modem Events", r.modemEvents, 0xff00ff00, ModemEventIcon, ModemEventListIcon));
    return CoordOps::serializeKml(CoordOps::createKmlRoot(top), false);
}

} // namespace

RouteRecorder::RouteRecorder(Configuration& config, QObject* parent, RecordWriter::Sync sync)
    : QObject(parent)
    , mConfig(config)
    , mWriter(std::move(sync))
{
    // libkml makes its factory and schema on first use, unguarded: made
    // here, before the writer's thread builds records beside other users.
    kmldom::KmlFactory::GetFactory();
    kmldom::Xsd::GetSchema();
    mCleanupTimer.setSingleShot(true);
    connect(&mCleanupTimer, &QTimer::timeout, this, &RouteRecorder::performCleanup);
    connect(&mCleanupWatcher, &QFutureWatcher<void>::finished, this, [this] {
        scheduleCleanup();
        emit cleanupFinished();
    });
    scheduleCleanup();
}

RouteRecorder::~RouteRecorder()
{
    // A running clean-up uses this recorder's settings and lock.
    for (QFuture<void>& task : mCleanupTasks)
        task.waitForFinished();
    // The future's wait ends under Qt's own lock, which the thread checker
    // cannot see; the hand-off count each task raises last orders its work
    // before what follows here for the checker too.
    (void)mCleanupHandOffs.load(std::memory_order_acquire);
    if (mRoute) {
        qInfo().noquote() << RouteRecorderTag + "Shutting down";
        flushKmlToDisk();
    }
}

void RouteRecorder::onRouteStarted(Route* route)
{
    if (!route)
        return;
    if (!route->isRecEnabled() && !mConfig.get("RouteRecorder/enabled").toBool())
        return;
    if (mRoute)
        onRouteEnded();
    qInfo().noquote() << RouteRecorderTag + "Start recording route : " + route->toString();
    mRoute = route;
    mStartTime = QDateTime::currentDateTime();
    connectToRouteEvents();
    flushKmlToDisk();
}

void RouteRecorder::onRouteEnded()
{
    if (!mRoute)
        return;
    qInfo().noquote() << RouteRecorderTag + "Stop recording route : " + mRoute->toString();
    flushKmlToDisk();
    for (const QMetaObject::Connection& c : qAsConst(mConnections))
        disconnect(c);
    mConnections.clear();
    mRoute = nullptr;
    mTrack.clear();
    mRouteEvents.clear();
    mModemEvents.clear();
    mStartTime = QDateTime();
    mCleanupTimer.start(5000);
}

void RouteRecorder::connectToRouteEvents()
{
    mConnections.append(connect(mRoute, &Route::routeStatusChanged, mRoute,
                                [this] { addRouteEvent(mRoute->routeStatus(), QString()); }));
    mConnections.append(connect(mRoute, &Route::approaching, mRoute,
                                [this](const QJsonValue& poi, qint32) { addStopEvent("APPROACHING", poi); }));
    mConnections.append(connect(mRoute, &Route::arrived, mRoute,
                                [this](const QJsonValue& poi, qint32) { addStopEvent("ARRIVED", poi); }));
    mConnections.append(connect(mRoute, &Route::leaving, mRoute,
                                [this](const QJsonValue& poi, qint32) { addStopEvent("LEAVING", poi); }));
}

void RouteRecorder::addRouteEvent(const QString& name, const QString& description)
{
    mRouteEvents.append({name, description, mRoute->currPosition().coordinate(), QDateTime::currentDateTime()});
}

void RouteRecorder::addStopEvent(const char* kind, const QJsonValue& poi)
{
    const QJsonValue id = poi.toObject().value("id");
    const qint64 number = id.isDouble() ? Number::truncated<qint64>(id.toDouble()).value_or(0) : 0;
    addRouteEvent(QString("%1 %2").arg(QLatin1String(kind)).arg(number),
                  QString::fromUtf8(QJsonDocument(poi.toObject()).toJson(QJsonDocument::Indented)));
}

void RouteRecorder::onPositionUpdated(const QGeoPositionInfo& position)
{
    if (mRoute)
        mTrack.append(position.coordinate());
}

void RouteRecorder::onLostGpsSignal()
{
    if (!mRoute)
        return;
    const QGeoCoordinate last = mRoute->lastPosition().coordinate();
    if (!last.isValid())
        return;
    mRouteEvents.append({QStringLiteral("GPS_LOST"), QString(), last, QDateTime::currentDateTime()});
    flushKmlToDisk();
}

void RouteRecorder::onModemSignalUpdated(double signal, const QString& access)
{
    if (!mRoute)
        return;
    const QString value = QString::number(signal, 'g', 6);
    mModemEvents.append({access + " (" + value + "%)", "Access : " + access + "\nSignal Level : " + value + "%",
                         mRoute->currPosition().coordinate(), QDateTime::currentDateTime()});
}

void RouteRecorder::onModemStateUpdated(const QString& state, const QString& info)
{
    if (mRoute)
        mModemEvents.append({state, info, mRoute->currPosition().coordinate(), QDateTime::currentDateTime()});
}

QString RouteRecorder::recordFile() const
{
    if (!mRoute)
        return QString();
    return QString("%1/%2_%3_%4_%5_Rec.kml")
        .arg(mConfig.get("RouteRecorder/path").toString(), mStartTime.toString("yyyyMMdd"),
             mStartTime.toString("hhmmss"), fileField(mRoute->id()), fileField(mRoute->name()));
}

void RouteRecorder::flushKmlToDisk()
{
    if (!mRoute)
        return;
    Record r;
    r.title = QString("[%1] (%2) %3")
                  .arg(QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss"), mRoute->id(), mRoute->name());
    r.track = mTrack;
    r.geometry = mRoute->geometry();
    for (const Poi* poi : mRoute->getPois())
        (isStop(poi) ? r.stops : r.others)
            .append({"(" + QString::number(poi->id()) + ") " + poi->name() + " [" + poi->type() + "]", poi->coords()});
    r.routeEvents = mRouteEvents;
    r.modemEvents = mModemEvents;
    mWriter.submit(mConfig.get("RouteRecorder/path").toString(), recordFile(),
                   [r = std::move(r)] { return buildKml(r); });
}

// How long a clean-up waits for the records being written.
static constexpr int CleanupWriterWaitMs = 30000;

// The longest period a signed 32-bit millisecond interval holds.
static constexpr int MaxCleanupMins = 35791;

void RouteRecorder::scheduleCleanup()
{
    int mins = mConfig.get("RouteRecorder/cleanupMins").toInt();
    if (mins == 0)
        return;
    if (mins < 0) {
        qWarning().noquote() << RouteRecorderTag + "Negative clean-up period " + QString::number(mins)
                                    + " min(s): periodic clean-up switched off";
        return;
    }
    mins = std::min(mins, MaxCleanupMins);
    qInfo().noquote() << RouteRecorderTag + "Next KML record clean-up in  : " + QString::number(mins) + " min(s)";
    mCleanupTimer.start(mins * 60000);
}

void RouteRecorder::performCleanup()
{
    mCleanupTasks.erase(std::remove_if(mCleanupTasks.begin(), mCleanupTasks.end(),
                                       [](const QFuture<void>& f) { return f.isFinished(); }),
                        mCleanupTasks.end());
    // Qt's pool hands the task over under its own lock, which the thread
    // checker cannot see; the count orders what came before for it too.
    mCleanupHandOffs.fetch_add(1, std::memory_order_release);
    QFuture<void> task = QtConcurrent::run(QThreadPool::globalInstance(), [this] { cleanupTask(); });
    mCleanupTasks.push_back(task);
    mCleanupWatcher.setFuture(task);
    mCleanupTimer.stop();
}

void RouteRecorder::cleanupTask()
{
    (void)mCleanupHandOffs.load(std::memory_order_acquire);
    const QString dir = mConfig.get("RouteRecorder/path").toString();
    qInfo().noquote() << RouteRecorderTag + "Cleaning up KML records in   : " + dir;
    // A trip's last record, still on its way, is the one to upload.
    if (!mWriter.waitIdle(CleanupWriterWaitMs))
        qWarning().noquote() << RouteRecorderTag + "Record writes still pending: cleaning up beside them";
    uploadRecords(dir);
    removeOldRecords(dir);
    mCleanupHandOffs.fetch_add(1, std::memory_order_release);
}

QFileInfoList RouteRecorder::getRecordsBefore(const QString& dir, const QDateTime& limit) const
{
    QDir folder(dir);
    if (!folder.exists()) {
        qInfo().noquote() << RouteRecorderTag + "Directory not found : " + dir;
        return {};
    }
    folder.setNameFilters({"*.kml"});
    folder.setFilter(QDir::Files);
    folder.setSorting(QDir::Name | QDir::IgnoreCase);
    QFileInfoList selected;
    for (const QFileInfo& entry : folder.entryInfoList()) {
        const QStringList parts = entry.fileName().split('_');
        const QDateTime start = parts.size() < 2
                                    ? QDateTime()
                                    : QDateTime(QDate::fromString(parts[0], "yyyyMMdd"),
                                                QTime::fromString(parts[1], "hhmmss"), Qt::LocalTime);
        if (!start.isValid()) {
            qInfo().noquote() << RouteRecorderTag + "Skipping invalid filename : " + entry.fileName();
            continue;
        }
        if (start <= limit)
            selected.append(entry);
    }
    return selected;
}

void RouteRecorder::uploadRecords(const QString& dir)
{
    std::lock_guard<std::mutex> lock(mCleanupMutex);
    const QString ftp = mConfig.get("RouteRecorder/ftp").toString();
    if (ftp.isEmpty()) {
        qInfo().noquote() << RouteRecorderTag + "FTP not specified. Skipping upload to FTP.";
        return;
    }
    // The serial number is one path segment of the URL.
    const QString serial = QString::fromLatin1(QUrl::toPercentEncoding(deviceSerialNo()));
    const QUrl destination(ftp + "/" + serial, QUrl::TolerantMode);
    for (const QFileInfo& record : getRecordsBefore(dir, QDateTime::currentDateTime())) {
        if (!uploadRecord(destination, record, true))
            continue;
        qInfo().noquote() << RouteRecorderTag + "Removing file : " + record.filePath();
        const QString canonical = record.canonicalFilePath();
        if (!QFile::remove(canonical))
            qCritical().noquote() << RouteRecorderTag + "ERROR: Failed to remove file : " + canonical;
    }
}

namespace {

// Runs zip without a shell: the record's name comes from a route document.
// Returns the raw wait status, or -1 with errno set when zip cannot start.
int runZip(const QString& archive, const QString& record)
{
    const QByteArray a = QFile::encodeName(archive);
    const QByteArray r = QFile::encodeName(record);
    char zip[] = "/usr/bin/zip";
    char junk[] = "--junk-paths";
    char* argv[] = {zip, junk, const_cast<char*>(a.constData()), const_cast<char*>(r.constData()), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, zip, nullptr, nullptr, argv, environ);
    if (error != 0) {
        errno = error;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

} // namespace

bool RouteRecorder::uploadRecord(const QUrl& url, const QFileInfo& record, bool compress)
{
    if (!url.isValid()) {
        qCritical().noquote() << RouteRecorderTag + "ERROR: Invalid FTP url : " + url.toDisplayString();
        return false;
    }
    QString file = record.filePath();
    // The archive is made in a fresh folder of its own in memory, under a
    // name no one can guess and that only Lotvar may write: nothing another
    // user puts in /dev/shm (a link, a FIFO, an old archive) is opened,
    // and it goes, archive and all, when the upload ends.
    std::optional<QTemporaryDir> folder;
    if (compress) {
        folder.emplace(QStringLiteral("/dev/shm/lotvar-upload-XXXXXX"));
        if (!folder->isValid()) {
            qCritical().noquote() << RouteRecorderTag + "ERROR: Could not compress file : " + folder->errorString();
            return false;
        }
        const QString archive = folder->filePath(record.completeBaseName() + ".zip");
        qDebug().noquote() << RouteRecorderTag + "Compressing record file : " + archive;
        const int status = runZip(archive, record.filePath());
        if (status == -1) {
            qCritical().noquote() << RouteRecorderTag + "ERROR: Could not compress file : " + QString::fromLocal8Bit(strerror(errno));
            return false;
        }
        if (status != 0) {
            qCritical().noquote() << RouteRecorderTag + "ERROR: Could not compress file : zip exited with " + QString::number(status);
            return false;
        }
        file = archive;
    }
    qInfo().noquote() << RouteRecorderTag + "Uploading record file   : " + file;
    try {
        FtpClient client;
        const std::string path = file.toStdString();
        client.upload(url.toString(QUrl::FullyEncoded).toStdString(), path, path);
    } catch (const std::exception& e) {
        qCritical().noquote() << RouteRecorderTag + "ERROR: " + QString::fromStdString(e.what());
        return false;
    }
    return true;
}

void RouteRecorder::removeOldRecords(const QString& dir)
{
    std::lock_guard<std::mutex> lock(mCleanupMutex);
    const int days = mConfig.get("RouteRecorder/keepDays").toInt();
    const QDateTime limit = QDateTime::currentDateTime().addDays(-days);
    const QFileInfoList records = getRecordsBefore(dir, limit);
    qInfo().noquote() << RouteRecorderTag + "Removing Recordings before   : " + limit.toString("yyyy-MM-dd hh:mm:ss") + " - "
                             + QString::number(records.size()) + " file(s).";
    for (const QFileInfo& record : records) {
        qInfo().noquote() << RouteRecorderTag + "-- Removing : " + record.absoluteFilePath();
        QFile::remove(record.canonicalFilePath());
    }
}

QString RouteRecorder::deviceSerialNo() const
{
    QFile file;
    if (!qtmqtt::openRegular(file, mSerialNumberFile))
        return "unknown";
    QByteArray content = file.readAll().trimmed();
    const int zero = content.indexOf('\0');
    if (zero >= 0)
        content.truncate(zero);
    // Trimmed again: white space before the zero byte is no part of the name.
    const QString serial = QString::fromUtf8(content).trimmed();
    return serial.isEmpty() ? QStringLiteral("unknown") : serial;
}
