#include "manager/Downloader.h"

#include <QDebug>
#include <QMetaEnum>
#include <QNetworkRequest>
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

namespace {

void warn(const QString& text)
{
    qWarning().noquote() << "[Downloader] " + text;
}

bool webScheme(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

} // namespace

void Downloader::download(const QUrl& url, const QString& file, int timeout)
{
    if (!m_file.isEmpty())
        return;
    // Qt would read file: and other schemes too.
    if (!url.isValid() || !webScheme(url)) {
        warn("Refused " + url.toDisplayString() + ": only http and https addresses are fetched");
        emit failure();
        return;
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(MaxRedirects);
    QNetworkReply* reply = m_manager.get(request);
    ReplyTimeout::set(reply, timeout);
    // A body past the bound is aborted as it comes (or as soon as its
    // announced length tells), so memory stays bounded.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if ((received > MaxBodyBytes || total > MaxBodyBytes) && !reply->property("tooLarge").toBool()) {
            reply->setProperty("tooLarge", true);
            // Not inside the reply's own signal: Qt ignores it there.
            QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
        }
    });
    m_file = file;
}

QString Downloader::refusal(QNetworkReply* reply)
{
    if (reply->property("tooLarge").toBool())
        return QString("the body is larger than %1 bytes").arg(MaxBodyBytes);
    // The error's name: Qt's text may hold the URL with its password.
    if (reply->error() != QNetworkReply::NoError)
        return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error()));
    if (!webScheme(reply->url()))
        return "redirected to " + reply->url().toDisplayString();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299)
        return QString("HTTP status %1").arg(status);
    return QString();
}

void Downloader::onFinished(QNetworkReply* reply)
{
    reply->deleteLater();
    const QString url = reply->request().url().toDisplayString();
    if (const QString why = refusal(reply); !why.isEmpty())
        return finish(url, why);
    const QByteArray body = reply->bytesAvailable() > MaxBodyBytes ? QByteArray() : reply->readAll();
    if (reply->bytesAvailable() > 0 || body.size() > MaxBodyBytes)
        return finish(url, QString("the body is larger than %1 bytes").arg(MaxBodyBytes));
    if (body.isEmpty())
        return finish(url, QStringLiteral("the body is empty"));
    const QString cannot = m_file + " cannot be written";
    // The outcome comes back to this object's thread. The saver is destroyed
    // before the rest of this object, and an outcome still on its way then
    // goes with the object.
    const bool saving = m_saver.save(m_file, body, [this, url, cannot](bool saved) {
        QMetaObject::invokeMethod(
            this, [this, url, saved, cannot] { finish(url, saved ? QString() : cannot); }, Qt::QueuedConnection);
    });
    if (!saving)  // one download at a time: cannot happen
        finish(url, cannot + " (another save is under way)");
}

void Downloader::finish(const QString& url, const QString& why)
{
    m_file.clear();
    if (why.isEmpty()) {
        emit success();
    } else {
        warn("Download of " + url + " failed: " + why);
        emit failure();
    }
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
