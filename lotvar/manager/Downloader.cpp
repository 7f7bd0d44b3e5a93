#include "manager/Downloader.h"

#include <QNetworkRequest>
#include <QSaveFile>
#include <QTimer>

namespace manager {

Downloader::Downloader(QObject* parent) : QObject(parent)
{
    connect(&m_manager, &QNetworkAccessManager::finished, this, &Downloader::onFinished);
    // Qt 5.15 deprecates the accessibility signal; nothing listens to
    // networkAvailable, which is kept for the interface's sake.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    connect(&m_manager, &QNetworkAccessManager::networkAccessibleChanged, this,
            [this](QNetworkAccessManager::NetworkAccessibility accessibility) {
                if (accessibility == QNetworkAccessManager::Accessible)
                    emit networkAvailable();
            });
    QT_WARNING_POP
}

void Downloader::download(const QUrl& url, const QString& file, int timeout)
{
    if (!m_file.isEmpty())
        return;
    QNetworkReply* reply = m_manager.get(QNetworkRequest(url));
    ReplyTimeout::set(reply, timeout);
    m_file = file;
}

void Downloader::onFinished(QNetworkReply* reply)
{
    if (reply->error() == QNetworkReply::NoError && save(m_file, reply))
        emit success();
    else
        emit failure();
    reply->deleteLater();
    m_file.clear();
}

bool Downloader::save(const QString& file, QIODevice* device)
{
    if (!device->isReadable())
        return false;
    const QByteArray body = device->readAll();
    if (body.isEmpty())
        return false;
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(body) != body.size())
        return false;
    return out.commit();
}

ReplyTimeout::ReplyTimeout(QNetworkReply* reply, int timeout) : QObject(reply)
{
    if (reply)
        QTimer::singleShot(timeout, this, &ReplyTimeout::onTimeout);
}

void ReplyTimeout::onTimeout()
{
    auto* reply = static_cast<QNetworkReply*>(parent());
    if (reply->isRunning())
        reply->abort();
}

} // namespace manager
