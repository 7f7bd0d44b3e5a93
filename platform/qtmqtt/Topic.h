#pragma once
// Topic texts of the MQTT client: a name messages are published to and a
// filter subscriptions are made with (which may hold the wildcards + and #).
#include <QMetaType>
#include <QString>

namespace qtmqtt {

class TopicName {
public:
    TopicName(const QString& name = QString()) : m_name(name) {}  // NOLINT: implicit, as topics are written as text
    const QString& name() const { return m_name; }
    // Not empty and without wildcards.
    bool isValid() const;
    bool operator==(const TopicName& other) const { return m_name == other.m_name; }

private:
    QString m_name;
};

class TopicFilter {
public:
    TopicFilter(const QString& filter = QString()) : m_filter(filter) {}  // NOLINT: implicit, as above
    const QString& filter() const { return m_filter; }
    // Not empty; + fills a whole level, # a whole last level.
    bool isValid() const;
    bool operator==(const TopicFilter& other) const { return m_filter == other.m_filter; }

private:
    QString m_filter;
};

} // namespace qtmqtt

Q_DECLARE_METATYPE(qtmqtt::TopicName)
Q_DECLARE_METATYPE(qtmqtt::TopicFilter)
