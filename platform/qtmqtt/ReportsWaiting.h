#pragma once
// Error reports a service could not publish yet (its connection is down, or
// went while the report was made): they wait, in order, for the next
// connection. Only the newest are kept, so a long outage costs bounded memory.
#include <QJsonObject>
#include <QList>

namespace qtmqtt {

class ReportsWaiting {
public:
    static constexpr int Max = 16;

    void add(QJsonObject report)
    {
        m_reports.append(std::move(report));
        while (m_reports.size() > Max)
            m_reports.removeFirst();
    }
    // Hands the reports to send, oldest first, until it refuses one (false):
    // that one and those after it wait on.
    template <typename Send>
    void sendWhile(Send&& send)
    {
        while (!m_reports.isEmpty() && send(m_reports.first()))
            m_reports.removeFirst();
    }

private:
    QList<QJsonObject> m_reports;
};

} // namespace qtmqtt
