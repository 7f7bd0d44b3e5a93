#include "AssistedData.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

namespace {

void log(const QString& text)
{
    qInfo().noquote().nospace() << "[AssistedData] " << text;
}

} // namespace

AssistedData::AssistedData(QObject* parent) : QObject(parent)
{
    connect(&m_downloader, &manager::Downloader::success, this, &AssistedData::onSuccess);
    connect(&m_downloader, &manager::Downloader::failure, this, &AssistedData::onFailure);
}

void AssistedData::update()
{
    log("AssistedData update");
    const QString file = m_config.get("assistedData/file").toString();
    const QString url = m_config.get("assistedData/url").toString();
    const int port = m_config.get("assistedData/port").toInt();
    const int days = m_config.get("assistedData/days").toInt();

    const QFileInfo info(file);
    if (!file.isEmpty() && info.exists()) {
        // The creation time as Linux reports it: the last status change.
        const qint64 age = info.metadataChangeTime().toUTC().date().daysTo(QDateTime::currentDateTimeUtc().date());
        if (age < days) {
            log(QString("Assisted gps data are less than %1 old. Skipping").arg(days));
            emit status(true);
            return;
        }
    }
    const auto refuse = [this](const QString& what) {
        log(what + "Cannot download assisted gps data");
        emit status(false);
    };
    if (url.isEmpty())
        return refuse("Assisted gps url is empty. ");
    if (port == 0)
        return refuse("Assisted gps port is empty. ");
    if (file.isEmpty())
        return refuse("Assisted gps filename is empty. ");
    QUrl address = QUrl::fromUserInput(url);
    address.setPort(port);
    log("Downloading assisted gps data from " + address.toString());
    m_downloader.download(address, file, 10000);
}

void AssistedData::onSuccess()
{
    log("Download success");
    emit status(true);
}

void AssistedData::onFailure()
{
    const uint retry = m_config.get("assistedData/retry").toUInt();
    log("Download failed.");
    log(QString("Retrying in %1 millis").arg(retry));
    emit status(false);
    QTimer::singleShot(int(retry), this, &AssistedData::update);
}
