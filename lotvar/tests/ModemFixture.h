#pragma once
// The simulated cellular modem with the program's AT channel on its AT port,
// in a working folder of the test's own (the channel's "atlog" goes there).
#include <QDir>
#include <QSerialPort>

#include <memory>

#include "ProgramRun.h"
#include "TempDir.h"
#include "at/Comm.h"
#include "modem/CellularModem.h"

namespace lotvartest {

class ModemLine {
public:
    explicit ModemLine(sim::ModemModel model = sim::ModemModel::EC25, std::vector<sim::Epoch> track = {});
    ~ModemLine();
    ModemLine(const ModemLine&) = delete;
    ModemLine& operator=(const ModemLine&) = delete;

    sim::CellularModem& modem() { return *m_modem; }
    QSerialPort& port() { return m_port; }
    at::Comm& comm() { return *m_comm; }
    const testsupport::TempDir& dir() const { return m_dir; }
    // The command lines the modem received, as text.
    std::vector<std::string> log() const { return m_modem->commandLog(); }
    // The last command line the modem received ("" when none).
    std::string last() const;

private:
    testsupport::TempDir m_dir;
    QString m_previousDir;
    std::unique_ptr<sim::CellularModem> m_modem;
    QSerialPort m_port;
    std::unique_ptr<at::Comm> m_comm;
};

// The loopback assistance server (sim/agps/assist_server.py) serving Served
// at every path but its misbehaving ones.
class AssistServer {
public:
    static const std::string Served;
    AssistServer();
    int port() const { return m_port; }
    // Requests the server has logged.
    size_t requests() const;

private:
    testsupport::TempDir m_dir;
    testsupport::ProgramRun m_run;
    int m_port = 0;
};

} // namespace lotvartest
