#pragma once
// Broker settings on trial for a Qt service that applies them at its next
// connection: the settings of the last connection that came up are kept in a
// file of their own (mode 0600: they hold the password); an attempt with
// others arms a deadline, and unless a connection with them is up before it,
// expired() hands the owner the settings tried and the good ones to put
// back, in force and in its settings file. On the owner's thread. Settings
// name the broker with "host" and "port".
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

namespace qtmqtt {

class BrokerTrial : public QObject {
    Q_OBJECT
public:
    // goodFile: where the good settings are kept (read at construction).
    BrokerTrial(QString goodFile, int boundMs, QObject* parent = nullptr);

    // An attempt with these settings begins: with good ones known and these
    // others, the deadline runs from the first such attempt.
    void trying(const QJsonObject& settings);
    // A connection with these settings is up: they are the good ones now
    // (kept in the file when they changed). Why they could not be kept, or
    // an empty text.
    QString confirmed(const QJsonObject& settings);
    QJsonObject good() const { return m_good; }
    int boundMs() const { return m_deadline.interval(); }
    // Why tried gave way to good, for the log and the error message.
    QString reason(const QJsonObject& tried, const QJsonObject& good) const;

signals:
    void expired(const QJsonObject& tried, const QJsonObject& good);

private:
    void onDeadline();

    const QString m_file;
    QJsonObject m_good;
    QJsonObject m_tried;   // while the deadline runs
    QJsonObject m_undone;  // tried and undone: its last attempts arm nothing
    QTimer m_deadline;
};

} // namespace qtmqtt
