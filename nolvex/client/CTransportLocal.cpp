/*
 * Runs an operation server inside the client's own call, with one buffer carrying the bytes both
 * ways. A client's send stores the request and runs the server, which answers through the same
 * transport; the client then takes the answer with recv. The busy flag tells the two senders
 * apart.
 */
#include "CTransportLocal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "CServer.h"

namespace nfc {

struct CTransportLocal::Exchange {
    std::vector<uint8_t> buffer; // bytes of the last send not read yet
    size_t readPos = 0;
    // Nonzero while serve() runs; a send in that time comes from the server and must not start it
    // again.
    uint8_t busy = 0;
    std::unique_ptr<CServer> server;
};

CTransportLocal::CTransportLocal() : m_exchange(std::make_unique<Exchange>())
{
    m_exchange->buffer.reserve(CProtocol::BUFFER_SIZE);
    m_exchange->server = std::make_unique<CServer>(*this, std::string());
    m_opened = true;
}

CTransportLocal::~CTransportLocal()
{
    // The server was given a reference to this transport, so it goes while the exchange buffer
    // still exists.
    m_exchange->server.reset();
}

bool CTransportLocal::setMifareDevice(const std::string& path)
{
    // Built before the old one is replaced: if construction throws, the previous server stays in
    // place.
    auto server = std::make_unique<CServer>(*this, path);
    m_exchange->server = std::move(server); // the previous server goes now
    return true;
}

bool CTransportLocal::send(const uint8_t* data, uint32_t length)
{
    Exchange& x = *m_exchange;
    // Replaces whatever was left unread, so bytes of an earlier answer cannot run into this
    // message.
    x.buffer.assign(data, data + length);
    x.readPos = 0;
    if (x.busy)
        return true; // the server's answer, read by the client after its send
    x.busy = 1;
    x.server->serve();
    x.busy = 0;
    return true;
}

uint32_t CTransportLocal::recv(uint8_t* buffer, uint32_t maximum)
{
    Exchange& x = *m_exchange;
    const size_t n = std::min<size_t>(maximum, x.buffer.size() - x.readPos);
    // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
    if (n)
        std::memcpy(buffer, x.buffer.data() + x.readPos, n);
    // A message can be taken in pieces: 10 bytes with a maximum of 4 come out as 4, 4 and 2, and
    // the last read empties the buffer.
    x.readPos += n;
    if (x.readPos == x.buffer.size()) {
        x.buffer.clear();
        x.readPos = 0;
    }
    return uint32_t(n);
}

bool CTransportLocal::setRecvTimeout(uint32_t)
{
    return true;
}

} // namespace nfc
