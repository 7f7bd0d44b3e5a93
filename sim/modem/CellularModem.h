#pragma once
// A cellular modem with a GNSS receiver, seen from the device's side: an AT
// port and an NMEA port, each the master side of a pseudo-terminal whose
// slave path the program under test opens. The AT port follows V.250 and
// 3GPP TS 27.007 (echo, error reporting, identification) and the Quectel and
// SIMCOM GNSS and file-store commands; the NMEA port streams a track while
// the receiver is on and is silent while it is off. Faults and unsolicited
// lines are injected on demand.
#include "gnss/GnssReceiver.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {

enum class ModemModel { EC25, UC20, SIM7100 };

// What the identification commands answer.
struct ModemPersonality {
    ModemModel model;
    std::string manufacturer;
    std::string modelText;
    std::string imei;
    std::string revision;
    bool revisionPrefix; // "+CGMR: " in front of the revision
};
ModemPersonality personalityOf(ModemModel model);
std::optional<ModemModel> modelNamed(const std::string& name); // "EC25", "UC20", "SIM7100"

// One injected fault, applied to the command lines of the command word
// `command` (itself, with "=…" or "?"; in lower case; empty: every command).
struct ModemFault {
    enum Kind {
        Silent,    // no answer at all
        Late,      // the whole answer `value` ms after the command
        Error,     // the error result
        SucceedAt, // the error result until the `value`-th attempt
        Split,     // every answer line written in two writes
    };
    Kind kind;
    std::string command;
    int value = 0;
};

// Size and checksum of an upload as the FILE commands report them: the XOR
// of the big-endian 16-bit words, an odd last byte padded with zero.
uint16_t fileChecksum(const std::string& bytes);

class CellularModem {
public:
    struct Options {
        ModemModel model = ModemModel::EC25;
        std::vector<Epoch> track; // NMEA epochs streamed while the receiver is on
        double rateHz = 1.0;
        std::string atLink;   // symbolic links to the slave sides, when given
        std::string gnssLink;
        int atMaster = -1;    // a master side handed over (a test bed's tty node)
    };

    explicit CellularModem(Options options);
    ~CellularModem();
    CellularModem(const CellularModem&) = delete;
    CellularModem& operator=(const CellularModem&) = delete;

    const std::string& atPath() const { return m_atPath; }
    std::string gnssPath() const { return m_gnss->path(); }

    void setModel(ModemModel model);
    ModemPersonality personality() const;
    void addFault(ModemFault fault);
    void setWrongModel(const std::string& model);
    void setBadChecksum(bool bad);
    void clearFaults();

    // An unsolicited line: written at once while idle, or into the answer of
    // the next command when `inCommand`.
    void sendUrc(const std::string& line, bool inCommand = false);

    // Command lines received, in order (data blocks of uploads excluded).
    std::vector<std::string> commandLog() const;
    void clearLog();
    // Waits until `count` command lines have been received.
    bool waitForCommands(size_t count, int timeoutMs) const;

    bool receiverOn() const;
    void switchReceiver(bool on);
    bool echo() const;
    // The file store: full names ("UFS:agps.bin") to contents.
    std::map<std::string, std::string> files() const;
    void putFile(const std::string& name, const std::string& bytes);
    // Assisted data held by the receiver: validity in minutes and start
    // "yyyy/MM/dd,hh:mm:ss" (UTC); minutes 0 when none.
    void setXtraData(int minutes, const std::string& start);

private:
    struct Answer {
        std::vector<std::string> lines; // information lines
        std::string result;             // "OK", "ERROR", "+CME ERROR: ..." or "CONNECT"
    };

    void run();
    void handleBytes(const char* data, size_t size);
    void handleLine(const std::string& line);
    Answer dispatch(const std::string& line);
    Answer uploadDone();
    Answer error(int code) const;
    std::string errorText(int code) const;
    void writeAnswer(const Answer& answer, bool split);
    void writeRaw(const std::string& bytes);
    void setReceiver(bool on);

    Options m_options;
    int m_master = -1;
    int m_slave = -1;
    std::string m_atPath;
    std::unique_ptr<GnssReceiver> m_gnss;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_logged;
    ModemPersonality m_personality;
    std::vector<ModemFault> m_faults;
    std::map<std::string, int> m_attempts;
    std::string m_wrongModel;
    bool m_badChecksum = false;
    std::vector<std::string> m_urcInCommand;
    std::vector<std::string> m_log;
    bool m_echo = true;
    int m_cmee = 0;
    bool m_receiverOn = false;
    int m_xtraEnable = 0;
    std::string m_xtraTime; // injected by at+qgpsxtratime
    int m_xtraMinutes = 0;
    std::string m_xtraStart;
    std::map<std::string, int> m_gnssConfig;
    std::map<std::string, std::string> m_files;
    std::set<std::string> m_corrupt; // uploads stored damaged
    std::mutex m_writeLock;

    // Input state of the serving thread.
    std::string m_input;
    std::string m_uploadName;
    size_t m_uploadSize = 0;
    std::string m_uploadData;
    bool m_uploading = false;
    bool m_skipLineFeed = false;

    bool m_stop = false;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

} // namespace sim
