#include "at/Comm.h"

#include <QEventLoop>
#include <QTimer>

namespace at {

Comm::Comm(QSerialPort& port, QObject* parent)
    : QObject(parent), m_port(port), m_response(EmptyResponse), m_parser(port)
{
    qRegisterMetaType<at::Response>();
    connect(&m_parser, &Parser::line, &m_recorder, &Recorder::onLineReceived);
    connect(&m_parser, &Parser::urc, this, &Comm::urc);
    connect(&m_parser, &Parser::response, this, &Comm::onResponse);
}

void Comm::setUrcs(const QVector<QByteArray>& urcs)
{
    m_parser.setUrcs(urcs);
}

void Comm::onResponse(const Response& resp)
{
    m_response = resp;
    m_parser.clear();
}

Response Comm::send(const QByteArray& command, int timeout)
{
    m_response = EmptyResponse;
    if (!m_port.isOpen())
        return m_response;
    QEventLoop loop;
    bool done = false;
    const auto parsed = connect(&m_parser, &Parser::commandParsed, &loop, [&] {
        done = true;
        loop.quit();
    });
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeout);
    m_parser.setCommand(command);
    m_port.write(command + LineEnding);
    loop.exec();
    disconnect(parsed);
    if (!done) {
        // Abandoned: a late answer must not complete the next transaction.
        m_parser.abandon();
        return EmptyResponse;
    }
    return m_response;
}

} // namespace at
