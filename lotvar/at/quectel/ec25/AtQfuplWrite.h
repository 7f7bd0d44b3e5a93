#pragma once
// Uploads a local file into the modem's store under the same name: the
// command, "CONNECT", the raw bytes, then the modem's report of the size and
// checksum it received.
#include "at/Extended.h"

namespace at {
namespace quectel {
namespace ec25 {

class AtQfuplWrite : public Extended {
public:
    AtQfuplWrite();
    AtQfuplWrite& withFile(const QString& path);
    void readFile();
    QByteArray buildCommand() const;
    bool execute(Comm* comm) override;
    quint32 getSize() const;
    quint32 getChecksum() const;

private:
    QByteArray m_data;
};

} // namespace ec25
} // namespace quectel
} // namespace at
