#include "at/Parser.h"

#include <QDebug>

namespace at {

Parser::Parser(QIODevice& port, QObject* parent) : QObject(parent), m_port(port), m_current(EmptyResponse)
{
    connect(&m_port, &QIODevice::readyRead, this, &Parser::onReadyRead);
}

void Parser::setUrcs(const QVector<QByteArray>& urcs)
{
    m_urcs = urcs;
}

void Parser::setCommand(const QByteArray& command)
{
    if (hasCommand()) {
        qInfo().noquote().nospace() << "[at::Parser] Skipping command " << command << " while still running "
                                    << m_current.data;
        return;
    }
    m_current.data = command;
    m_echoSeen = false;
    m_awaitEcho = m_abandoned && m_modemEchoes;
}

void Parser::clear()
{
    m_current = EmptyResponse;
    emit commandParsed();
}

void Parser::abandon()
{
    m_abandoned = true;
    clear();
}

void Parser::onReadyRead()
{
    while (m_port.canReadLine()) {
        const QByteArray raw = m_port.readLine();
        emit line(raw);
        const QByteArray trimmed = raw.trimmed();
        if (!trimmed.isEmpty())
            parse(trimmed);
    }
}

bool Parser::isUrc(const QByteArray& line) const
{
    for (const auto& urc : m_urcs)
        if (line.startsWith(urc))
            return true;
    return false;
}

bool Parser::isError(const QByteArray& line)
{
    for (const auto& error : Error)
        if (line.startsWith(error))
            return true;
    return false;
}

void Parser::parse(const QByteArray& line)
{
    const bool running = hasCommand();
    if (!running && isUrc(line)) {
        emit urc(line);
        return;
    }
    if (line.startsWith(m_current.data)) {
        if (running) {
            m_echoSeen = true;
            m_awaitEcho = false;
        }
        return;
    }
    if (m_awaitEcho) {
        // Still the abandoned command's answer: idle traffic.
        if (isUrc(line))
            emit urc(line);
        return;
    }
    const bool success = Ok.contains(line);
    if (success || isError(line)) {
        m_current.ok = success;
        if (!success)
            m_current.lines = {line};
        m_modemEchoes = m_echoSeen;
        m_abandoned = false;
        emit response(m_current);
        return;
    }
    m_current.lines.append(line);
}

} // namespace at
