#pragma once
// A basic (V.250) command: one value written straight behind the command
// word, as in "ate1".
#include "at/Command.h"

namespace at {

class Basic : public Command {
public:
    Basic(const QByteArray& name, int timeout);

    virtual Basic& with(int value);
    virtual Basic& with(const QString& value);
    virtual bool execute(Comm* comm);
    virtual QByteArray buildCommand();

protected:
    QByteArray m_parameter;
};

} // namespace at
