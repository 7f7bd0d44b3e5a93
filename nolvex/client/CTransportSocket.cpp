/*
 * Connects to a server program through a local socket and leaves the byte transfer to the shared
 * SocketChannel. The static calls need no transport object: they launch the server or wait for it,
 * using a short trial connection as the test.
 */
#include "CTransportSocket.h"

#include "SocketChannel.h"
#include "tfc/CLocalSocket.h"

namespace nfc {
namespace {

// The trial socket is local to the call, so it is gone again on return whether or not the server
// answered.
bool probeLocal()
{
    tfc::CLocalSocket probe;
    probe.connectToSocket(detail::LOCAL_SOCKET_PATH);
    return probe.waitForConnected(1);
}

} // namespace

struct CTransportSocket::Channel {
    tfc::CLocalSocket socket;
    // Refers to the socket above it; that order makes the socket exist first and outlive the
    // channel.
    detail::SocketChannel io{socket};
};

CTransportSocket::CTransportSocket() : m_channel(std::make_unique<Channel>())
{
    m_channel->socket.connectToSocket(detail::LOCAL_SOCKET_PATH);
    // A failed connection does not throw; it shows only in isOpened().
    m_opened = m_channel->socket.waitForConnected(1000);
    m_channel->io.timeout = 0;
}

// Defined here because Channel is incomplete in the header, and unique_ptr needs the full type to
// delete it.
CTransportSocket::~CTransportSocket() = default;

bool CTransportSocket::send(const uint8_t* data, uint32_t length)
{
    return m_channel->io.send(data, length);
}

uint32_t CTransportSocket::recv(uint8_t* buffer, uint32_t maximum)
{
    return m_channel->io.recv(buffer, maximum);
}

bool CTransportSocket::setRecvTimeout(uint32_t ms)
{
    // Only stored here; it takes effect with later transfers through the channel.
    m_channel->io.timeout = detail::clampTimeout(ms);
    return true;
}

pid_t CTransportSocket::startServer()
{
    return detail::launchServer(probeLocal, {}, false);
}

bool CTransportSocket::waitForServerStarted(uint32_t ms)
{
    return detail::waitForServer(probeLocal, ms);
}

} // namespace nfc
