#pragma once
// The supported modems: their USB ids, ports and identity, and the lookups by
// a USB id ("vendor/product[/...]", as the device's PRODUCT property gives it).
#include <QMetaType>
#include <QString>

namespace modem {

struct Info {
    QString vendorId;
    QString productId;
    QString dataPort;
    QString controlPort;
    QString manufacturer;
    QString model;
    bool assisted = false;
    QString imei;
    QString firmware;

    // "Quectel EC25 (id=125:2c7c)": product id before vendor id.
    QString toString() const;
    // Equal ids, whatever the other fields.
    bool operator==(const Info& other) const { return vendorId == other.vendorId && productId == other.productId; }
    bool operator!=(const Info& other) const { return !(*this == other); }
};

extern const Info EmptyModemInfo;
extern const Info SimulationModemInfo;
extern const Info QuectelUC20;
extern const Info QuectelEC25;
extern const Info SimcomSIM7100;

const Info& modemIdToInfo(const QString& id);
bool isSupportedModem(const QString& id);

} // namespace modem

Q_DECLARE_METATYPE(modem::Info)
