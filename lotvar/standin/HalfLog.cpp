#include "standin/HalfLog.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

namespace standin {

void logReceived(const QString& tag, const QByteArray& data, const QByteArray& topic)
{
    QJsonParseError parse{};
    QJsonDocument::fromJson(data, &parse);
    if (parse.error != QJsonParseError::NoError) {
        qWarning().noquote() << tag + "Received malformed data on topic: " + QString::fromUtf8(topic);
        qWarning().noquote() << tag + parse.errorString();
        qWarning().noquote() << tag + QString::fromUtf8(data);
        return;
    }
    qDebug().noquote() << tag + "Received on topic: " + QString::fromUtf8(topic);
}

void logConnected(const QString& tag)
{
    qInfo().noquote() << tag + "Connected to broker";
}

void logDisconnected(const QString& tag)
{
    qInfo().noquote() << tag + "Disconnected from broker";
}

void logError(const QString& tag, const QString& text)
{
    qWarning().noquote() << tag + "Communication error with mqtt broker: " + text;
}

} // namespace standin
