// The ZMODEM frame layer as a receiver meets it: headers and data
// subpackets read from the line until it ends. The input is the line (a
// pipe that closes after it); the answers go nowhere.
#include "zm.h"

#include <array>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A pipe holds at least this much without a reader.
constexpr size_t LineCapacity = 60000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > LineCapacity)
        return 0;
    int line[2];
    if (pipe(line) != 0)
        std::abort();
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(line[1], data + written, size - written);
        if (n <= 0)
            std::abort();
        written += size_t(n);
    }
    close(line[1]);

    static zm_t zm;  // large: not on the stack
    zm_init(&zm, line[0], sink, 1024, 0, 10, 0, 0, 115200, 0, 0);
    static std::array<unsigned char, 8192> packet;
    // Every header or subpacket read takes at least one byte of the line or
    // ends it, so this bound is never the one that stops a good run.
    for (size_t round = 0; round <= size; ++round) {
        uint32_t position = 0;
        const int header = zm_get_header(&zm, &position);
        if (header == TIMEOUT || header == RCDO)
            break;
        (void)zm_reclaim_receive_header(&zm);
        if (header < 0)
            continue;
        for (int sub = 0; sub < 4; ++sub) {
            size_t length = 0;
            const int end = zm_receive_data(&zm, packet.data(), packet.size(), &length);
            if (length > packet.size())
                std::abort();
            if (end != ZCRCG && end != ZCRCQ)
                break;
        }
    }
    close(line[0]);
    close(sink);
    return 0;
}
