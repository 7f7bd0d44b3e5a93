/*
 * Each pass of update() ends in one of three ways: the file on disk is recent enough, a setting
 * the download needs is missing, or the downloader is started and answers later through
 * onSuccess() or onFailure(). Each outcome is reported through status(). Only a failed download
 * arms the retry timer, whose timeout runs update() again with the settings read afresh.
 */
#include "AssistedData.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <limits>

#include "Number.h"

namespace {

void log(const QString& text)
{
    qInfo().noquote().nospace() << "[AssistedData] " << text;
}

constexpr int DefaultRetryMs = 600000;

// "assistedData/retry" as milliseconds a timer can hold; anything else is
// the built-in delay, with a warning naming the key.
int retryDelay(const Configuration& config)
{
    const QString text = config.get("assistedData/retry").toString();
    if (const auto ms = Number::inRange<int>(Number::parseDecimal(text.toStdString()), 1))
        return *ms;
    qWarning().noquote().nospace() << "[AssistedData] assistedData/retry is not a number of milliseconds from 1 to "
                                   << std::numeric_limits<int>::max() << ": " << text << " (" << DefaultRetryMs
                                   << " used)";
    return DefaultRetryMs;
}

} // namespace

AssistedData::AssistedData(QObject* parent) : QObject(parent)
{
    connect(&m_downloader, &manager::Downloader::success, this, &AssistedData::onSuccess);
    connect(&m_downloader, &manager::Downloader::failure, this, &AssistedData::onFailure);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &AssistedData::update);
}

void AssistedData::update()
{
    log("AssistedData update");
    // This pass replaces a pending retry; a failure schedules the next.
    m_retry.stop();
    const QString file = m_config.get("assistedData/file").toString();
    const QString url = m_config.get("assistedData/url").toString();
    const int port = m_config.get("assistedData/port").toInt();
    const int days = m_config.get("assistedData/days").toInt();

    const QFileInfo info(file);
    if (!file.isEmpty() && info.exists()) {
        // The creation time as Linux reports it: the last status change.
        const qint64 age = info.metadataChangeTime().toUTC().date().daysTo(QDateTime::currentDateTimeUtc().date());
        // Age counts UTC calendar dates, not 24-hour spans: with 7 days, a file changed late on
        // the 1st is still fresh on the 7th and is fetched again on the 8th. With 0 days, a file
        // changed today is already too old.
        if (age < days) {
            log(QString("Assisted gps data are less than %1 old. Skipping").arg(days));
            emit status(true);
            return;
        }
    }
    // Ends the pass without arming the timer stopped above, so after a refusal nothing happens
    // until update() is called again.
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
    // fromUserInput() supplies a scheme when the setting has none; setPort() then replaces a port
    // written in the URL, so assistedData/port decides.
    QUrl address = QUrl::fromUserInput(url);
    address.setPort(port);
    log("Downloading assisted gps data from " + address.toDisplayString());
    m_downloader.download(address, file, 10000);
}

void AssistedData::onSuccess()
{
    log("Download success");
    emit status(true);
}

void AssistedData::onFailure()
{
    // Read at each failure, so a changed delay applies from the next failed download.
    const int retry = retryDelay(m_config);
    log("Download failed.");
    log(QString("Retrying in %1 millis").arg(retry));
    emit status(false);
    m_retry.start(retry);
}
