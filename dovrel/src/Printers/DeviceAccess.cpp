/*
 * Passes each device call on to the system call of the same name, by way of one process-wide
 * pointer to the implementation in use. Callers fetch it through current(), so a replacement
 * counts from their next fetch on.
 */
#include "Printers/DeviceAccess.h"

#include <atomic>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ulvo::Dovrel::Printers {

namespace {

DeviceAccess gReal;
// Atomic, so install and current may run on different threads.
std::atomic<DeviceAccess*> gCurrent{&gReal};

} // namespace

// The leading :: picks the system call; without it the member would call itself.
int DeviceAccess::open(const char* path, int flags) { return ::open(path, flags); }
int DeviceAccess::close(int fd) { return ::close(fd); }
int DeviceAccess::ioctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }
int DeviceAccess::tcgetattr(int fd, termios* settings) { return ::tcgetattr(fd, settings); }
int DeviceAccess::tcsetattr(int fd, int action, const termios* settings) { return ::tcsetattr(fd, action, settings); }
int DeviceAccess::tcflush(int fd, int queue) { return ::tcflush(fd, queue); }
int DeviceAccess::tcsendbreak(int fd, int duration) { return ::tcsendbreak(fd, duration); }

DeviceAccess& DeviceAccess::current() { return *gCurrent.load(); }

void DeviceAccess::install(DeviceAccess* access) { gCurrent = access ? access : &gReal; }

} // namespace ulvo::Dovrel::Printers
