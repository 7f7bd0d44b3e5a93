/*
 * The setters store all new values before they emit changed, so a slot that reads the getters sees
 * the complete new record.
 */
#include "gps/GpsStatus.h"

GpsStatus::GpsStatus(QObject* parent) : QObject(parent)
{
}

void GpsStatus::setFix(Fix fix)
{
    if (fix == m_fix)
        return;
    m_fix = fix;
    emit changed();
}

void GpsStatus::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    emit changed();
}

void GpsStatus::setSimulation(const QString& routeId, const QString& file, const QString& error)
{
    m_hasSimulation = true;
    if (routeId == m_routeId && file == m_file && error == m_error)
        return;
    m_routeId = routeId;
    m_file = file;
    m_error = error;
    emit changed();
}

void GpsStatus::unsetSimulation()
{
    // Without a simulation the texts are already empty, so a repeated call stays silent.
    if (!m_hasSimulation)
        return;
    m_hasSimulation = false;
    m_routeId.clear();
    m_file.clear();
    m_error.clear();
    emit changed();
}
