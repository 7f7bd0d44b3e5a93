#pragma once
// The few system calls by which the printer drivers open and set up their
// device nodes (open, close, ioctl, termios). The real calls are used unless
// another implementation is installed, which lets tests stand in for device
// requests that no simulated node can answer (a parallel port's reset).
#include <termios.h>

namespace ulvo::Dovrel::Printers {

class DeviceAccess {
public:
    virtual ~DeviceAccess() = default;

    virtual int open(const char* path, int flags);
    virtual int close(int fd);
    virtual int ioctl(int fd, unsigned long request, void* argument);
    virtual int tcgetattr(int fd, termios* settings);
    virtual int tcsetattr(int fd, int action, const termios* settings);
    virtual int tcflush(int fd, int queue);
    virtual int tcsendbreak(int fd, int duration);

    // The implementation in use.
    static DeviceAccess& current();
    // Installs another implementation (not owned); nullptr restores the real calls.
    static void install(DeviceAccess* access);
};

} // namespace ulvo::Dovrel::Printers
