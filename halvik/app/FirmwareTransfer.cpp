/*
 * Sends one file over an already open descriptor with the ZMODEM sender, tracing each step to
 * stderr, and switches the descriptor to blocking before the send and to non-blocking after it,
 * whatever the send gave.
 */
#include "app/FirmwareTransfer.h"

#include "zmodem.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>

int g_HalvikTransferTimeout = 60;

namespace {

// Sets or clears O_NONBLOCK, telling the flags before and after.
bool setBlocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    std::fprintf(stderr, "FLAGS %x\r\n", unsigned(flags));
    if (flags < 0)
        return false;
    // Only O_NONBLOCK changes; the other status flags are written back as read.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    std::fprintf(stderr, "FLAGS %x\r\n", unsigned(wanted));
    return fcntl(fd, F_SETFL, wanted) == 0;
}

} // namespace

int HalvikTransferFile(int fd, const char* path, int length)
{
    // Takes the first `length` bytes, so the path needs no closing zero; a length of 0 or less
    // gives an empty name.
    const std::string file(path ? path : "", length > 0 ? size_t(length) : 0);
    std::fprintf(stderr, "FILE: %s, %d\r\n", file.c_str(), length);
    if (!setBlocking(fd, true))
        std::fprintf(stderr, "ERROR SET BLOCKING\r\n");
    std::fprintf(stderr, "%s %s\n", program_invocation_short_name, "1.0.0");

    // The reader's receiver starts on "rz" and a carriage return alone.
    const zmodem_line_t line{fd, fd, 0, "rz\r", nullptr};
    const char* files[] = {file.c_str()};
    const int result = zmodem_send_line(&line, 1, files, nullptr, nullptr, nullptr, g_HalvikTransferTimeout);
    std::fprintf(stderr, "\r\n%s", result == 0 ? "Transfer complete\n" : "Transfer incomplete\n");

    if (!setBlocking(fd, false))
        std::fprintf(stderr, "ERROR SET NON BLOCKING\r\n");
    return result;
}
