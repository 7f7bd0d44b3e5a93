#pragma once
// The SIMCOM SIM7100 driver: no assisted data.
#include "modem/common/Driver.h"
#include "modem/simcom/Gps.h"

namespace at::simcom::sim7100 {
extern const QVector<QByteArray> urcs;
}

namespace modem {
namespace simcom {
namespace sim7100 {

class SIM7100 : public common::Driver {
    Q_OBJECT
public:
    explicit SIM7100(QObject* parent = nullptr);
    ~SIM7100() override;

protected:
    void makeCompanions() override { m_gps = std::make_unique<Gps>(m_comm.get()); }
    void dropCompanions() override { m_gps.reset(); }
    void receiverOn() override { m_gps->enable(); }
    void receiverOff() override { m_gps->disable(); }
    bool receiverEnabled() override { return m_gps->isEnabled(); }
    void configureReceiver() override { m_gps->setAccuracy(100); }

    std::unique_ptr<Gps> m_gps;
};

} // namespace sim7100
} // namespace simcom
} // namespace modem
