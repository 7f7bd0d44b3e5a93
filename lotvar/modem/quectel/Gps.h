#pragma once
// GNSS control of the Quectel modems (the EC25's commands; the UC20 differs
// in its NMEA configuration only). Each operation runs one command once and
// logs its AT error; retries and order belong to the drivers.
#include <QDateTime>
#include <QString>

namespace at {
class Comm;
}

namespace modem {

// The layout of the assisted data's injection time the modem reports (UTC).
extern const QString TimeFormat;

namespace quectel {

class Gps {
public:
    explicit Gps(at::Comm* comm) : m_comm(comm) {}
    virtual ~Gps() = default;

    virtual void enable(int fixMaxDist);
    virtual void disable();
    virtual void enableAssisted();
    virtual void disableAssisted();
    virtual void configure();
    virtual bool isEnabled();
    virtual bool isAssistedEnabled();
    virtual bool hasAssisted();
    virtual void deleteAssisted();
    // Time injection, then the file's data; 5 s for the engine after success.
    virtual void setAssisted(const QString& file);

    // Whether the data the modem reports is still valid at now (UTC).
    bool assistedValidAt(const QDateTime& now);

protected:
    at::Comm* m_comm;
};

} // namespace quectel
} // namespace modem
