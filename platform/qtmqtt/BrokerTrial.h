#pragma once
// Broker settings on trial for a Qt service that applies them at its next
// connection: the settings of the last connection that came up are kept in a
// file of their own (mode 0600: they hold the password). Settings other than
// those are on trial from their first attempt; unless a connection with them
// is up within the bound, expired() hands the owner the settings tried and
// the ones to put in force next. The decision is taken only between two
// attempts: an attempt under way when the bound ends may still connect.
// While neither the settings tried nor the good ones connect, the two take
// turns, each on trial in its turn. On the owner's thread. Settings name the
// broker with "host" and "port". The file is read and written by the rule of
// every service (MQTT::KeptBroker): the owner's checks of a set of the same
// block, on the whole file; replaced, never written through a link.
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include "MQTT/KeptBroker.h"

namespace qtmqtt {

class BrokerTrial : public QObject {
    Q_OBJECT
public:
    // goodFile: where the good settings are kept, read at construction as
    // block says a set of them is checked.
    BrokerTrial(QString goodFile, int boundMs, const MQTT::KeptBroker::Block& block, QObject* parent = nullptr);

    // An attempt with these settings begins. The deadline runs from the first
    // attempt with settings on trial; a retry with the same ones keeps it.
    void trying(const QJsonObject& settings);
    // The attempt begun last ended without a connection.
    void failed();
    // A connection with these settings is up: they are the good ones now
    // (kept in the file when they changed) and the trial ends. Why they could
    // not be kept, or an empty text.
    QString confirmed(const QJsonObject& settings);
    QJsonObject good() const { return m_good; }
    int boundMs() const { return m_deadline.interval(); }
    // Why tried gave way to next, for the log and the error message.
    QString reason(const QJsonObject& tried, const QJsonObject& next) const;

signals:
    // The owner puts next in force unless the settings in force are no
    // longer tried (a newer set stands); then in its settings file unless
    // atStart: nothing connected yet, and the operator's file stays as
    // written, to be tried again at the next start.
    void expired(const QJsonObject& tried, const QJsonObject& next, bool atStart);

private:
    void onDeadline();
    void expire();

    const QString m_file;
    QJsonObject m_good;
    QJsonObject m_tried;     // on trial: its deadline runs or has passed
    QJsonObject m_next;      // what the tried ones give way to
    QJsonObject m_gaveWay;   // the last settings that gave way: the good ones' turn ends with them
    bool m_attempting = false;
    bool m_due = false;      // the deadline passed during an attempt
    bool m_connected = false;  // a connection came up since construction
    QTimer m_deadline;
};

} // namespace qtmqtt
