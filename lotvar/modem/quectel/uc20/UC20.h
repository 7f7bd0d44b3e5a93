#pragma once
// The Quectel UC20 driver.
#include "modem/quectel/Driver.h"

namespace at::quectel::uc20 {
extern const QVector<QByteArray> urcs;
}

namespace modem {
namespace quectel {
namespace uc20 {

class UC20 : public quectel::Driver {
    Q_OBJECT
public:
    explicit UC20(QObject* parent = nullptr);

protected:
    std::unique_ptr<Gps> makeGps() override;
    bool isUC20() const override { return true; }
};

} // namespace uc20
} // namespace quectel
} // namespace modem
