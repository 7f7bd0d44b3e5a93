#pragma once
// The steps all three drivers share: the port, channel and set-up object, the
// attention test, identity checks, receiver stop and start with their
// retries, and the order of initialisation. A vendor supplies its receiver
// control, its configuration step and, for the Quectel modems, assisted data.
#include <QByteArray>
#include <QSerialPort>
#include <QVector>

#include <memory>

#include "at/Comm.h"
#include "modem/Info.h"
#include "modem/Modem.h"
#include "modem/common/Config.h"

namespace modem {
namespace common {

class Driver : public Modem {
    Q_OBJECT
public:
    Driver(const Info& info, const char* tag, const QVector<QByteArray>& urcs, QObject* parent = nullptr);
    ~Driver() override;

    const Data& data() const { return m_data; }

public slots:
    void start() override;
    void initialize() override;

public:
    bool isAtReady();
    bool startGps();
    bool stopGps();

protected:
    // Makes the vendor's companion objects on the channel (start).
    virtual void makeCompanions() = 0;
    virtual void dropCompanions() = 0;
    virtual void receiverOn() = 0;
    virtual void receiverOff() = 0;
    virtual bool receiverEnabled() = 0;
    // Step 10 and step 11.
    virtual void configureReceiver() = 0;
    virtual void setupAssistedData() {}

    void log(const QString& text) const;
    // Up to five attempts of step, sleeping 2 s × k after the k-th failure.
    bool retry(const std::function<bool()>& step);
    bool checkIdentity(const QString& what, const QString& expected, QString (Config::*query)());

    const Info& m_info;
    const char* m_tag;
    const QVector<QByteArray> m_urcs;
    std::unique_ptr<QSerialPort> m_port;
    std::unique_ptr<at::Comm> m_comm;
    std::unique_ptr<Config> m_config;
    Data m_data = EmptyData;
};

} // namespace common
} // namespace modem
