// Rivane's TCP card protocol: the bytes a client sends, read frame by frame
// as the TCP interface does (each good frame acknowledged, each bad one
// answered with NACK), and each command's data through its reader.
#include "FuzzInput.h"

#include "TCPProtocol.h"

#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace P = IPC::TCP::Protocol;

// Far below what a local socket holds, so that neither side waits.
constexpr size_t MaxInput = 16384;

void readCommand(const P::Packet& packet)
{
    DateTime timestamp;
    Date date;
    uint8_t tickets = 0;
    uint32_t value = 0;
    uint32_t route = 0;
    std::string terminal, name, number;
    int kind = 0;
    switch (packet.opcode) {
    case P::Debit:
        (void)P::readDebitCmd(packet, timestamp, tickets, value, terminal, route);
        break;
    case P::Credit:
        (void)P::readCreditCmd(packet, timestamp, date, value, terminal);
        break;
    case P::Personalize:
        (void)P::readPersonalizeCmd(packet, kind, name, number, date);
        break;
    case P::BlockCard:
        (void)P::readBlockCmd(packet, date, kind);
        break;
    case P::BeepBuzzer:
        (void)P::readBuzzerCmd(packet, kind);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > MaxInput)
        return 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        std::abort();
    if (size > 0 && write(ends[1], data, size) != ssize_t(size))
        std::abort();
    shutdown(ends[1], SHUT_WR);
    {
        TCPClient client(ends[0]);
        P::Packet packet;
        // A refused frame leaves the connection open, as the service does;
        // every round takes at least one byte, and the end of the input
        // closes the client.
        for (size_t round = 0; round <= size && client.connected(); ++round) {
            if (!P::receive(client, packet))
                continue;
            if (packet.length != int(packet.data.size()) + 3)
                fuzz::fail("a frame's length does not match its data");
            readCommand(packet);
        }
    }
    close(ends[1]);
    return 0;
}
