/*
 * Relays loopback TCP connections to a target port from one background thread that polls a wake
 * pipe, the listener and both sockets of every pair. Calls that change its state do not touch
 * descriptors themselves: post() queues an action, wakes the thread through the pipe and waits
 * until it has run. The counters are read from other threads under the same mutex, and m_changed
 * tells waiters that connections or actions changed. Reading pace limits how often the client's
 * socket is read, while Forwarding pace reads it at once and meters what leaves the pair's pending
 * buffer.
 */
#include "mqtt_cut_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "FreePort.h"

namespace {

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// write() may take only part of the data, so this goes on from where the last call stopped. False
// means the peer can no longer be written to, and the callers in run() then close the pair.
bool writeAll(int fd, const char* data, size_t size)
{
    for (size_t done = 0; done < size;) {
        const ssize_t w = write(fd, data + done, size - done);
        if (w <= 0)
            return false;
        done += size_t(w);
    }
    return true;
}

} // namespace

CutProxy::CutProxy(uint16_t targetPort, int bytesPerSecond, Pace pace)
    : m_port(testsupport::freeLoopbackPort()), m_target(targetPort), m_rate(bytesPerSecond), m_pace(pace)
{
    if (pipe(m_wake) != 0)
        throw std::runtime_error("pipe failed");
    // Another program may take the port between its choice and the bind.
    for (int tried = 1; !listen(); ++tried) {
        if (tried == 20)
            throw std::runtime_error("proxy cannot listen");
        m_port = testsupport::freeLoopbackPort();
    }
    // Started last: run() uses the listener, the pipe and the other members from its first round.
    m_thread = std::thread([this] { run(); });
}

CutProxy::~CutProxy()
{
    // run() sees m_quit at the top of its next round. Only after the join may this thread close
    // descriptors itself.
    post([this] { m_quit = true; });
    m_thread.join();
    closeAll();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

// Must be called from another thread than the proxy's, which would wait for itself. The action
// runs with m_mutex held, so it must not call accepted(), open() or post().
void CutProxy::post(std::function<void()> action)
{
    std::unique_lock lock(m_mutex);
    m_actions.push_back(std::move(action));
    const char byte = 0;
    if (write(m_wake[1], &byte, 1) != 1)
        throw std::runtime_error("proxy wake failed");
    m_changed.wait(lock, [&] { return m_actions.empty(); });
}

void CutProxy::cut()
{
    post([this] { closeAll(); });
}

void CutProxy::restore(bool hold)
{
    // Without a cut() before it this only changes the hold mode, since listen() returns at once
    // when a listener exists.
    post([this, hold] {
        m_hold = hold;
        if (!listen()) // its clients know this port
            throw std::runtime_error("proxy cannot listen again");
    });
}

void CutProxy::hold()
{
    post([this] { m_hold = true; });
}

void CutProxy::release()
{
    post([this] { m_hold = false; });
}

void CutProxy::endAtPublish(int connections)
{
    // Replaces whatever count was left; connections already open keep the flag they were accepted
    // with.
    post([this, connections] { m_endAtPublish = connections; });
}

int CutProxy::accepted()
{
    // Counts a connection once the broker's side is connected too, and never goes down when one
    // closes.
    std::lock_guard lock(m_mutex);
    return m_accepted;
}

int CutProxy::open()
{
    std::lock_guard lock(m_mutex);
    return int(m_pairs.size());
}

bool CutProxy::listen()
{
    if (m_listener >= 0)
        return true;
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets restore() bind the same port again while connections from before the cut still linger
    // in the kernel.
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Inherited by the accepted sockets: the kernel takes little ahead of the rate.
    if (m_rate > 0 && m_pace == Pace::Reading) {
        const int buffer = 16384;
        setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    const sockaddr_in a = loopback(m_port);
    if (bind(m_listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listener, 8) != 0) {
        ::close(m_listener);
        m_listener = -1;
        return false;
    }
    return true;
}

void CutProxy::closeAll()
{
    if (m_listener >= 0)
        ::close(m_listener);
    m_listener = -1;
    while (!m_pairs.empty())
        closePair(m_pairs.size() - 1);
}

void CutProxy::closePair(size_t index)
{
    ::close(m_pairs[index].client);
    ::close(m_pairs[index].broker);
    m_pairs.erase(m_pairs.begin() + long(index));
}

bool CutProxy::forward(int from, int to, size_t most)
{
    char buffer[65536];
    // One read for each call: bytes beyond the limit stay in the socket, and poll() reports them
    // again next round. End of stream reads 0 and gives false, which ends the pair.
    const ssize_t n = read(from, buffer, std::min(most, sizeof buffer));
    return n > 0 && writeAll(to, buffer, size_t(n));
}

bool CutProxy::take(Pair& pair)
{
    char buffer[65536];
    const ssize_t n = read(pair.client, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    pair.pending.append(buffer, size_t(n));
    return true;
}

bool CutProxy::forwardUntilPublish(Pair& pair)
{
    if (!take(pair))
        return false;
    for (;;) {
        // A packet's fixed header: its type, then its remaining length in
        // one to four bytes of seven bits each.
        size_t length = 0;
        size_t header = 1;
        bool known = false;
        for (int shift = 0; !known && header < pair.pending.size() && header <= 4; shift += 7) {
            const auto byte = static_cast<unsigned char>(pair.pending[header++]);
            // The lowest seven bits come first: length bytes 0xC1 0x02 give 65 + (2 << 7) = 321,
            // and header ends at 3.
            length |= size_t(byte & 0x7f) << shift;
            known = (byte & 0x80) == 0;
        }
        if (!known)
            return pair.pending.size() < 5;  // more to come; past four length bytes: no MQTT
        // Checked before the packet is complete, so a large PUBLISH ends the connection as soon as
        // its header is in. The low four bits are flags: 0x30 and 0x32 both match.
        if (static_cast<unsigned char>(pair.pending[0]) >> 4 == 3)
            return false;  // PUBLISH
        // The incomplete packet stays in pending, and the next take() appends to it.
        if (pair.pending.size() < header + length)
            return true;
        if (!writeAll(pair.broker, pair.pending.data(), header + length))
            return false;
        pair.pending.erase(0, header + length);
    }
}

bool CutProxy::send(Pair& pair)
{
    const auto now = std::chrono::steady_clock::now();
    if (pair.pending.empty() || now < pair.nextRead)
        return true;
    // A twentieth of a second's worth at a time.
    const size_t chunk = std::min(pair.pending.size(), size_t(std::max(1, m_rate / 20)));
    if (!writeAll(pair.broker, pair.pending.data(), chunk))
        return false;
    pair.pending.erase(0, chunk);
    // On the schedule, not from this late wake-up: a busy machine keeps the rate.
    const auto time = std::chrono::microseconds(int64_t(chunk) * 1000000 / m_rate);
    // With 50 ms a chunk, one due at 100 ms but sent at 130 makes the next due at 150, not 180.
    // After a long idle time the next is due at once, so no more than one chunk is caught up.
    pair.nextRead = std::max(pair.nextRead, now - time) + time;
    return true;
}

// Only this thread touches the descriptors; the lock guards the counters and
// the posted actions.
void CutProxy::run()
{
    for (;;) {
        // Rebuilt every round in a fixed order: wake pipe, listener if there is one, then client
        // and broker of each pair, starting at index first.
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}};
        std::unique_lock lock(m_mutex);
        if (m_quit)
            return;
        if (m_listener >= 0)
            fds.push_back({m_listener, POLLIN, 0});
        const size_t first = fds.size();
        const auto now = std::chrono::steady_clock::now();
        int timeoutMs = -1;
        const bool forwarding = m_rate > 0 && m_pace == Pace::Forwarding;
        for (const auto& pair : m_pairs) {
            // Held: only a close of the client's side is noticed. Read too
            // fast: nothing until the rate allows the next read. Forwarding:
            // the client's side is read at once, its bytes sent at the rate.
            if (forwarding && !m_hold) {
                if (!pair.pending.empty()) {
                    // Rounded up, so that poll() does not return just before the time and spin. An
                    // overdue time is raised to 0, as a negative timeout would wait without end.
                    const auto wait = std::max<int64_t>(
                        0, std::chrono::ceil<std::chrono::milliseconds>(pair.nextRead - now).count());
                    timeoutMs = timeoutMs < 0 ? int(wait) : std::min(timeoutMs, int(wait));
                }
                fds.push_back({pair.client, POLLIN, 0});
                fds.push_back({pair.broker, POLLIN, 0});
                continue;
            }
            const bool early = now < pair.nextRead;
            if (early && !m_hold) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(pair.nextRead - now).count();
                timeoutMs = timeoutMs < 0 ? int(wait) : std::min(timeoutMs, int(wait));
            }
            // With no events asked for, poll() still reports POLLHUP and POLLERR, so a broken
            // connection is noticed while its data is left unread.
            fds.push_back({pair.client, short(m_hold ? POLLRDHUP : early ? 0 : POLLIN), 0});
            fds.push_back({pair.broker, short(m_hold ? 0 : POLLIN), 0});
        }
        const int listener = m_listener;
        // Released while polling, so that other threads can post actions and read the counters.
        lock.unlock();

        poll(fds.data(), fds.size(), timeoutMs);

        lock.lock();
        if (fds[0].revents) {
            char drain[64];
            (void)!read(m_wake[0], drain, sizeof drain);
            // Run in the order posted. Clearing the list afterwards is what lets post() return.
            for (auto& action : m_actions)
                action();
            m_actions.clear();
            m_changed.notify_all();
            continue;  // the descriptors may have changed
        }
        // Without a listener, fds[1] belongs to the first pair's client, hence the check.
        if (listener >= 0 && fds[1].revents) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int broker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in a = loopback(m_target);
                if (connect(broker, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
                    // With m_endAtPublish at 2, the next two connections are flagged and it falls
                    // to 0; -1 flags each one and stays.
                    m_pairs.push_back({client, broker, {}, {}, m_endAtPublish != 0});
                    m_endAtPublish -= m_endAtPublish > 0 ? 1 : 0;
                    ++m_accepted;
                } else {
                    ::close(client);
                    ::close(broker);
                }
                m_changed.notify_all();
            }
            // The new pair has no entries in fds, so the loop below would index past the end.
            // Events of the other pairs are reported again next round.
            continue;
        }
        // Backwards, because closePair() erases the entry and shifts only later ones, which are
        // already handled; pairs and fds keep matching.
        for (size_t i = m_pairs.size(); i-- > 0;) {
            const pollfd& c = fds[first + 2 * i];
            const pollfd& b = fds[first + 2 * i + 1];
            bool ok = true;
            if (m_hold)
                ok = !(c.revents & (POLLRDHUP | POLLHUP | POLLERR)) && !(b.revents & (POLLHUP | POLLERR));
            else if (forwarding) {
                if (c.revents & (POLLIN | POLLHUP | POLLERR))
                    ok = take(m_pairs[i]);
                // Tried every round, with or without a client event, since a poll() timeout is
                // what signals that the next chunk is due.
                ok = ok && send(m_pairs[i]);
                if (ok && (b.revents & (POLLIN | POLLHUP | POLLERR)))
                    ok = forward(b.fd, c.fd);
            } else {
                if (ok && (c.revents & (POLLIN | POLLHUP | POLLERR))) {
                    if (m_pairs[i].endAtPublish) {
                        ok = forwardUntilPublish(m_pairs[i]);
                    } else if (m_rate > 0) {
                        // A twentieth of a second's worth at a time.
                        const size_t chunk = size_t(std::max(1, m_rate / 20));
                        ok = forward(c.fd, b.fd, chunk);
                        // The pause is that of a full chunk even if fewer bytes came: at 1000
                        // bytes a second, 50 ms after each read.
                        m_pairs[i].nextRead = std::chrono::steady_clock::now() +
                                              std::chrono::microseconds(int64_t(chunk) * 1000000 / m_rate);
                    } else {
                        ok = forward(c.fd, b.fd);
                    }
                }
                if (ok && (b.revents & (POLLIN | POLLHUP | POLLERR)))
                    ok = forward(b.fd, c.fd);
            }
            if (!ok) {
                closePair(i);
                m_changed.notify_all();
            }
        }
    }
}
