#pragma once
// The 16-bit checksum with which the Quectel modems report an upload: the XOR
// of the content's big-endian 16-bit words.
#include <QByteArray>
#include <QFile>

namespace modem {
namespace quectel {

class Checksum {
public:
    static quint16 assign(quint8 first, quint8 second) { return quint16(first << 8 | second); }
    // 0 for an empty or odd-length array, the held value then unchanged.
    quint16 compute(const QByteArray& data);
    // The whole file, an odd length padded with a zero byte; 0 when it cannot
    // be read or is empty.
    quint16 compute(QFile& file);

private:
    quint16 m_value;
};

} // namespace quectel
} // namespace modem
