#pragma once
// The base of every AT command: its word, the prefix of its information
// lines, its time-out, the response of its last execution and an error text
// for the commands that report one.
#include <QString>

#include "at/Response.h"

namespace at {

class Comm;

class Command {
public:
    Command(const QByteArray& name, const QByteArray& responsePrefix, int timeout);
    virtual ~Command() = default;

    virtual QString getError() const { return m_error; }
    // Cuts as many leading bytes as the prefix has from every line, whether
    // the line begins with the prefix or not.
    virtual void removePrefix();

    const Response& response() const { return m_response; }
    const QByteArray& name() const { return m_name; }
    int timeout() const { return m_timeout; }

protected:
    QByteArray m_name;
    QByteArray m_responsePrefix;
    Response m_response;
    int m_timeout;
    QString m_error;
};

} // namespace at
