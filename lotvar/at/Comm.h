#pragma once
// The AT channel on a modem's AT port: one synchronous transaction at a
// time, waiting in a local event loop for the final result or the time-out.
// The port is opened and closed by its owner, never here.
#include <QObject>
#include <QSerialPort>

#include "at/Parser.h"
#include "at/Recorder.h"
#include "at/Response.h"

namespace at {

class Comm : public QObject {
    Q_OBJECT
public:
    Comm(QSerialPort& port, QObject* parent = nullptr);

    Response send(const QByteArray& command, int timeout);

signals:
    void urc(const QByteArray& data);

public slots:
    void setUrcs(const QVector<QByteArray>& urcs);
    void onResponse(const at::Response& resp);

private:
    QSerialPort& m_port;
    Response m_response;
    Parser m_parser;
    Recorder m_recorder;
};

} // namespace at
