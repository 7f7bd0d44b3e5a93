#pragma once
// The Quectel EC25 driver.
#include "modem/quectel/Driver.h"

namespace at::quectel::ec25 {
extern const QVector<QByteArray> urcs;
}

namespace modem {
namespace quectel {
namespace ec25 {

class EC25 : public quectel::Driver {
    Q_OBJECT
public:
    explicit EC25(QObject* parent = nullptr);

protected:
    std::unique_ptr<Gps> makeGps() override;
};

} // namespace ec25
} // namespace quectel
} // namespace modem
