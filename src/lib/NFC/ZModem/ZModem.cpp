#include "ZModem/ZModem.h"

#include "Log.h"
#include "SerialPort.h"
#include "other/zmodem/libzmodem/zmodem.h"

#include <termios.h>

namespace {

// Puts the line's terminal settings back on every way out of a transfer.
class TermiosGuard {
public:
    explicit TermiosGuard(int fd) : m_fd(fd), m_saved(tcgetattr(fd, &m_settings) == 0) {}
    ~TermiosGuard()
    {
        if (m_saved)
            tcsetattr(m_fd, TCSANOW, &m_settings);
    }
    TermiosGuard(const TermiosGuard&) = delete;
    TermiosGuard& operator=(const TermiosGuard&) = delete;

private:
    int m_fd;
    termios m_settings{};
    bool m_saved;
};

} // namespace

ZModem::ZModem(SerialPort& port) : m_fd(port.getUnderlying()) {}

bool ZModem::transmit(const std::vector<std::string>& files, int timeout)
{
    TermiosGuard restore(m_fd);
    Log::debug("[ZModem] Sending %d file(s) (timeout=%d sec)", int(files.size()), timeout);

    std::vector<const char*> paths;
    paths.reserve(files.size());
    for (const auto& f : files)
        paths.push_back(f.c_str());
    const zmodem_line_t line{m_fd, m_fd, 0, nullptr, nullptr};
    const int rc = zmodem_send_line(&line, int(paths.size()), paths.data(), &ZModem::tick, &ZModem::complete,
                                    this, timeout);

    Log::debug("[ZModem] Finished. Transferred %d file(s).", int(m_sentFiles.size()));
    return rc == 0;
}

bool ZModem::receive(std::vector<std::string>& files, int timeout)
{
    TermiosGuard restore(m_fd);
    m_receivedFiles.clear();
    Log::debug("[ZModem] Receiving file(s) (path=%s, timeout=%d sec)", m_storeDir.c_str(), timeout);

    const zmodem_line_t line{m_fd, m_fd, 0, nullptr, m_stop};
    m_receiving = true;
    const int rc = zmodem_receive_line(&line, m_storeDir.empty() ? nullptr : m_storeDir.c_str(), m_maxFileSize,
                                       &ZModem::approver, &ZModem::tick, &ZModem::complete, this, timeout);
    m_receiving = false;

    Log::debug("[ZModem] Finished. Received %d file(s).", int(m_receivedFiles.size()));
    files = m_receivedFiles;
    return rc == 0;
}

int ZModem::approver(const char* name, long size, long date, void* user)
{
    auto* self = static_cast<ZModem*>(user);
    Log::debug("[ZModem] Transfer started: name=%s size=%ld date=%ld", name, size, date);
    self->transferStarted.emit(name, int(size), int(date));
    return 1;
}

int ZModem::tick(const char* name, long sent, long total, long bps, int minutes, int seconds, void* user)
{
    auto* self = static_cast<ZModem*>(user);
    Log::debug("[ZModem] Transfer progress: name=%s transfer=%ld total=%ld bps=%ld eta=%02d:%02d", name, sent,
               total, bps, minutes, seconds);
    self->transferProgress.emit(name, sent, total, bps, minutes, seconds);
    return 1;
}

void ZModem::complete(const char* name, int result, unsigned size, long date, void* user)
{
    auto* self = static_cast<ZModem*>(user);
    Log::debug("[ZModem] Transfer ended: name=%s result=%d size=%u date=%ld", name, result, size, date);
    if (result == 0)
        (self->m_receiving ? self->m_receivedFiles : self->m_sentFiles).emplace_back(name);
    self->transferEnded.emit(name, result == 0, int(size), int(date));
}
