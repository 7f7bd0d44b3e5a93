#pragma once
// Reads an AT port line by line and sorts the lines: the echo of the running
// command, its information lines, its final result, and unsolicited lines.
// The port is any device that delivers lines (the modem's serial port).
#include <QObject>
#include <QIODevice>

#include "at/Response.h"

namespace at {

class Parser : public QObject {
    Q_OBJECT
public:
    Parser(QIODevice& port, QObject* parent = nullptr);

    bool hasCommand() const { return !m_current.data.isEmpty(); }
    // Gives up the running transaction after its time-out: its late lines are
    // idle traffic, and when the modem echoes, the next transaction takes a
    // final result only after its own echo.
    void abandon();

signals:
    void line(const QByteArray& data);
    void urc(const QByteArray& data);
    void response(const at::Response& resp);
    void commandParsed();

public slots:
    void setUrcs(const QVector<QByteArray>& urcs);
    void setCommand(const QByteArray& command);
    void clear();
    void onReadyRead();

private:
    void parse(const QByteArray& line);
    bool isUrc(const QByteArray& line) const;
    static bool isError(const QByteArray& line);

    QIODevice& m_port;
    QVector<QByteArray> m_urcs;
    Response m_current;
    bool m_echoSeen = false;   // the running transaction's echo has arrived
    bool m_modemEchoes = false; // the last completed transaction showed its echo
    bool m_abandoned = false;  // a transaction timed out since the last completed one
    bool m_awaitEcho = false;  // results count only after the running command's echo
};

} // namespace at
