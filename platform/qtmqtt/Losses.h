#pragma once
// Publications a client could not take (publish() gave -1: not connected, or
// too many waiting for the broker): each counted, and reported in one line
// for each run of them, a second after the run began, with the count and the
// last topic and reason. A flood of lost replies costs a line a second, not
// a line each. The owner flushes at its end, where its report is still safe
// to make.
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace qtmqtt {

class Client;

class Losses : public QObject {
    Q_OBJECT
public:
    using Report = std::function<void(quint64 count, const QString& lastTopic, const QString& reason)>;

    explicit Losses(Report report, int intervalMs = 1000, QObject* parent = nullptr);

    // One publication on the topic that `client` (may be null) refused.
    void add(const QString& topic, const Client* client);
    quint64 total() const { return m_total; }
    // Reports what is counted and not yet reported, with `report` in place
    // of the usual one when given.
    void flush(const Report& report = {});
    // The reason a refused publication had, from the client's state.
    static QString reason(const Client* client);

private:
    Report m_report;
    QTimer m_timer;
    quint64 m_pending = 0;
    quint64 m_total = 0;
    QString m_lastTopic;
    QString m_lastReason;
};

} // namespace qtmqtt
