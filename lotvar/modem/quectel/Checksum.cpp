#include "modem/quectel/Checksum.h"

namespace modem {
namespace quectel {

quint16 Checksum::compute(const QByteArray& data)
{
    if (data.size() < 1 || data.size() % 2 != 0)
        return 0;
    quint16 value = assign(quint8(data[0]), quint8(data[1]));
    for (int i = 2; i < data.size(); i += 2)
        value ^= assign(quint8(data[i]), quint8(data[i + 1]));
    m_value = value;
    return m_value;
}

quint16 Checksum::compute(QFile& file)
{
    if (file.isOpen())
        file.close();
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    QByteArray data = file.readAll();
    file.close();
    if (data.isEmpty())
        return 0;
    if (data.size() % 2 != 0)
        data.append('\0');
    return compute(data);
}

} // namespace quectel
} // namespace modem
