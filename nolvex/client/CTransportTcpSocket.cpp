/*
 * The TCP counterpart of the local socket transport: a connection is made in the constructor and
 * SocketChannel moves the bytes. Launching and waiting for a server work through a trial
 * connection to the given port on the probe host, not to the host of an existing transport object.
 */
#include "CTransportTcpSocket.h"

#include "SocketChannel.h"
#include "tfc/CTcpSocket.h"

namespace nfc {
namespace {

// Tells whether something accepts connections on the port; it exchanges no packet, so another
// program listening there also counts as an answer.
bool probeTcp(uint16_t port)
{
    tfc::CTcpSocket probe;
    probe.connectToHost(detail::PROBE_HOST, port);
    return probe.waitForConnected(1);
}

} // namespace

struct CTransportTcpSocket::Channel {
    tfc::CTcpSocket socket;
    // Keeps a reference to socket, which therefore has to be declared first.
    detail::SocketChannel io{socket, 0, true};
};

CTransportTcpSocket::CTransportTcpSocket(const std::string& host, uint16_t port)
    : m_channel(std::make_unique<Channel>())
{
    m_channel->socket.connectToHost(host, port);
    // Callers must check isOpened(), since a refused or late connection leaves a constructed but
    // unconnected object.
    m_opened = m_channel->socket.waitForConnected(1000);
    m_channel->io.timeout = 0;
}

CTransportTcpSocket::~CTransportTcpSocket() = default;

bool CTransportTcpSocket::send(const uint8_t* data, uint32_t length)
{
    return m_channel->io.send(data, length);
}

uint32_t CTransportTcpSocket::recv(uint8_t* buffer, uint32_t maximum)
{
    return m_channel->io.recv(buffer, maximum);
}

bool CTransportTcpSocket::setRecvTimeout(uint32_t ms)
{
    m_channel->io.timeout = detail::clampTimeout(ms);
    return true;
}

pid_t CTransportTcpSocket::startServer(uint16_t port)
{
    // The lambda copies the port, so it stays valid however long the probe is kept. Option and
    // number form one string: port 5000 gives "--port 5000".
    return detail::launchServer([port] { return probeTcp(port); }, {"--port " + std::to_string(port)}, true);
}

bool CTransportTcpSocket::waitForServerStarted(uint16_t port, uint32_t ms)
{
    // Returns the result of the shared wait, which uses the same probe as startServer.
    return detail::waitForServer([port] { return probeTcp(port); }, ms);
}

} // namespace nfc
