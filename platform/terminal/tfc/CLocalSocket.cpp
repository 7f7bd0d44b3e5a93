/*
 * Connects to a Unix-domain socket, whose path a hook can redirect, and decides from the user the
 * kernel reports for the other end whether that listener is accepted: root, the process's own user
 * or one named in the settings.
 */
#include "tfc/CLocalSocket.h"

#include <cstring>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "PlatformHooks.h"
#include "PlatformSettings.h"
#include "hal/CLog.h"

namespace tfc {

bool CLocalSocket::connectToSocket(const std::string& path)
{
    const auto& rewrite = platform::hooks().socketPath;
    const std::string target = rewrite ? rewrite(path) : path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null has to fit too: sun_path has 108 bytes on Linux, so 107 characters pass
    // and 108 are refused.
    if (target.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
    return startConnect(AF_UNIX, &address, sizeof address);
}

bool CLocalSocket::acceptPeer()
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    if (peer.uid == 0 || peer.uid == getuid())
        return true;
    const auto user = platform::settings::text("localSocketPeerUser", "");
    if (user && !user->empty()) {
        passwd entry{};
        passwd* found = nullptr;
        char buffer[1024];
        // An unknown name returns 0 with found left null, so both are checked; a failed lookup
        // counts as no match.
        if (getpwnam_r(user->c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
            found->pw_uid == peer.uid)
            return true;
    }
    hal::CLog log;
    log << hal::CLog::LOG_LEVEL_ERROR << "CLocalSocket: listener of user " << long(peer.uid) << " refused"
        << hal::CLog::endl;
    return false;
}

} // namespace tfc
