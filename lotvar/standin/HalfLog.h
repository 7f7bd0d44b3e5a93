#pragma once
// The log lines both stand-in halves write for their connection's signals.
#include <QByteArray>
#include <QString>

namespace standin {

void logReceived(const QString& tag, const QByteArray& data, const QByteArray& topic);
void logConnected(const QString& tag);
void logDisconnected(const QString& tag);
void logError(const QString& tag, const QString& text);

} // namespace standin
