#pragma once
// Sends and receives files over a serial port with ZMODEM and reports the
// transfer through signals. The library reads and writes the port's
// descriptor directly, so the process's standard input and output stay
// untouched.
#include "Signal.h"

#include <csignal>
#include <string>
#include <vector>

class SerialPort;

class ZModem {
public:
    // The port stays owned (and open) by the caller and must outlive this.
    explicit ZModem(SerialPort& port);
    ~ZModem() = default;
    ZModem(const ZModem&) = delete;
    ZModem& operator=(const ZModem&) = delete;

    // (file path, size, last-write time): once per file offered while
    // receiving; not emitted while sending.
    Signal<const std::string&, int, int> transferStarted;
    // (file name, bytes sent, total bytes, bytes per second, minutes left, seconds left)
    Signal<const std::string&, long, long, long, int, int> transferProgress;
    // (file name, success, size, last-write time): once per file sent whole.
    Signal<const std::string&, bool, int, int> transferEnded;

    // Sends the files; true when every one arrived. timeout is the read
    // timeout in seconds (negative: no limit). Slots run inside this call.
    // The line's terminal settings are as before when it returns.
    bool transmit(const std::vector<std::string>& files, int timeout);

    // The library's callbacks; user is the ZModem.
    static int tick(const char* name, long sent, long total, long bps, int minutes, int seconds, void* user);
    static void complete(const char* name, int result, unsigned size, long date, void* user);

    // Names of the files sent whole, in order, over every transmit.
    const std::vector<std::string>& sentFiles() const { return m_sentFiles; }

    // Folder that received files are stored below; it must exist and be
    // set (non-empty) before receive.
    void setStoreDir(const std::string& dir) { m_storeDir = dir; }
    const std::string& storeDir() const { return m_storeDir; }
    // A flag (set from a signal handler, say) that ends a receive at its
    // next read: the session is cancelled and the file being received
    // removed. nullptr: none.
    void setStopFlag(const volatile std::sig_atomic_t* stop) { m_stop = stop; }
    // The largest file receive stores (0: the library's default bound): one
    // announced larger is skipped, one that grows past it ends the session
    // and is removed.
    void setMaxFileSize(long bytes) { m_maxFileSize = bytes; }

    // Receives one session's files into the store folder. files gets the
    // paths stored whole, in the order received; each file is written under
    // a hidden temporary name beside its own and takes its name only once
    // whole, so no name ever holds a cut file. true when the session
    // ended normally (also when the sender skipped or the approver refused
    // every file). timeout is the read timeout in seconds and the count of
    // session-start attempts (one second apart when nothing answers);
    // negative: no limit. Slots run inside this call; the line's terminal
    // settings are as before when it returns. Names that are absolute or
    // hold "..", links and files of other users in the store folder cancel
    // or skip the file; nothing is written outside the store folder.
    bool receive(std::vector<std::string>& files, int timeout);

    // The library's approver while receiving: emits transferStarted and
    // accepts every file; user is the ZModem.
    static int approver(const char* name, long size, long date, void* user);

private:
    int m_fd;
    bool m_receiving = false;
    std::string m_storeDir;
    long m_maxFileSize = 0;
    const volatile std::sig_atomic_t* m_stop = nullptr;
    std::vector<std::string> m_sentFiles;
    std::vector<std::string> m_receivedFiles;
};
