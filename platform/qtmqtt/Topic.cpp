/*
 * Checks topic names and filters; empty text or a null character fails either.
 */
#include "qtmqtt/Topic.h"

#include <QStringList>

namespace qtmqtt {

bool TopicName::isValid() const
{
    return !m_name.isEmpty() && !m_name.contains(QLatin1Char('+')) && !m_name.contains(QLatin1Char('#'))
           && !m_name.contains(QChar(0));
}

bool TopicFilter::isValid() const
{
    if (m_filter.isEmpty() || m_filter.contains(QChar(0)))
        return false;
    // Empty levels are kept, so a//b has three and passes.
    const QStringList levels = m_filter.split(QLatin1Char('/'));
    for (int i = 0; i < levels.size(); ++i) {
        const QString& level = levels[i];
        // In a/# the # stands alone at index 1 of 2 levels and passes; a# and a/#/b fail.
        if (level.contains(QLatin1Char('#')) && (level.size() != 1 || i != levels.size() - 1))
            return false;
        if (level.contains(QLatin1Char('+')) && level.size() != 1)
            return false;
    }
    return true;
}

} // namespace qtmqtt
