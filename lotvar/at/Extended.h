#pragma once
// An extended (3GPP or vendor) command, whose values are kept by name in the
// command's own order. The execution patterns the concrete commands share
// live here; each concrete command picks its pattern in its execute.
#include <QMap>
#include <QPair>
#include <QStringList>

#include "at/Command.h"

namespace at {

class Extended : public Command {
public:
    Extended(const QByteArray& name, const QByteArray& responsePrefix, int timeout);

    // The base writes nothing and fails; every concrete command overrides it.
    virtual bool execute(Comm* comm);

    // Keys with the words that name them on the command line, in line order.
    using KeyWords = QVector<QPair<QString, QByteArray>>;

protected:
    using Parameters = QMap<QString, QByteArray>;

    // One line 'name="word",value' for every key that has a value.
    QVector<QByteArray> linePerKey(const KeyWords& words) const;

    // The stored value of key, the default stored first when there is none.
    QByteArray value(const QString& key, const QByteArray& fallback);
    void set(const QString& key, int value) { m_parameters[key] = QByteArray::number(value); }
    void setText(const QString& key, const QString& value) { m_parameters[key] = '"' + value.toLocal8Bit() + '"'; }

    // Sends one line and keeps its response.
    bool exchange(Comm* comm, const QByteArray& line);
    // The last line as the error text (empty without lines).
    void errorFromLastLine();
    // Set: error cleared, response reset, the line sent, the error taken on
    // failure, the parameters emptied.
    bool runSet(Comm* comm, const QByteArray& line);
    // Set, required key: the error cleared; without key the error becomes
    // message and the command fails, sending nothing.
    bool hasRequired(const QString& key, const QString& message);
    // Set, one line per key: the lines in order, each with the full time-out,
    // up to the first failure; nothing to send fails.
    bool runLines(Comm* comm, const QVector<QByteArray>& lines);
    // Action: the bare name, the error taken on failure.
    bool runAction(Comm* comm);
    // Read: the bare name, the prefix removed on success.
    bool runRead(Comm* comm);
    // Read with error: as read, then the quotes removed from the last line;
    // the error taken on failure.
    bool runReadWithError(Comm* comm);
    // Query: the bare name, the response kept as it is.
    bool runQuery(Comm* comm);

    // The first line as text (up to a NUL), null unless ok with a line.
    QString firstLine() const;
    // The last line's decimal number, 0 unless ok.
    int lastLineNumber() const;

    Parameters m_parameters;
};

} // namespace at
