#pragma once
// A Unix-domain stream socket. Once connected, the listener must run as root
// or as the caller's own user (or the user named by the platform setting
// "localSocketPeerUser"); any other listener is refused, since a socket in a
// shared folder can be taken by anybody.
#include <string>

#include "tfc/CSocket.h"

namespace tfc {

class CLocalSocket : public CSocket {
public:
    CLocalSocket() = default;
    bool connectToSocket(const std::string& path);

protected:
    bool acceptPeer() override;
};

} // namespace tfc
