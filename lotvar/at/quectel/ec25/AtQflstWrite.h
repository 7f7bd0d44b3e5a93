#pragma once
// Lists the modem's files whose names match a pattern.
#include "at/quectel/ec25/AtQflst.h"

namespace at {
namespace quectel {
namespace ec25 {

class AtQflstWrite : public Extended {
public:
    AtQflstWrite();
    AtQflstWrite& withPattern(const QString& pattern);
    QByteArray buildCommand() const;
    bool execute(Comm* comm) override;
    const FileList& list() const { return m_list; }

private:
    FileList m_list;
};

} // namespace ec25
} // namespace quectel
} // namespace at
