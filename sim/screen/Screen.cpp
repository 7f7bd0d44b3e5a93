/*
 * Plays a screen at the far end of a loopback TCP connection: it collects frames that end in a
 * guard and, depending on the mode, acknowledges them, stays silent, hangs up or sends noise. One
 * thread does all the socket work, serving a single client at a time. Callers on other threads
 * change the mode or wait for frames and connections through state guarded by one lock. A byte in
 * a pipe wakes the thread from poll, so mode changes and shutdown take effect even while it waits
 * for a client.
 */
#include "Screen.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr const char* Ack = "CMD=ACK";

int listenOn(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Lets the same port be bound again after the listener was closed, even while old connections
    // linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A queue as deep as the system allows: the screen takes one connection
    // at a time, and a burst of status probes (a connection each) must not
    // find it full and time out as if the screen were gone.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Port 0 makes the system pick a free port, so the real number has to be read back from the
// socket.
uint16_t localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Loops because send may take just part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the process; on an error the rest is dropped.
void sendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::vector<std::string> split(const std::string& frame)
{
    // The frame ends with the separator and the guard.
    const size_t tail = std::char_traits<char>::length(Screen::Guard) + 1;
    const std::string body = frame.size() > tail ? frame.substr(0, frame.size() - tail) : std::string();
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t at; (at = body.find(Screen::Separator, start)) != std::string::npos; start = at + 1)
        fields.push_back(body.substr(start, at - start));
    // The last field has no separator after it. An empty body still gives one empty field, so the
    // result is never empty.
    fields.push_back(body.substr(start));
    return fields;
}

} // namespace

Screen::Screen(uint16_t port)
{
    m_listener = listenOn(port);
    if (m_listener < 0 || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (m_listener >= 0)
            ::close(m_listener);
        throw std::runtime_error("screen simulator: cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    // Must be known before the thread starts, since apply() reopens the listener on this port.
    m_port = localPort(m_listener);
    m_thread = std::thread(&Screen::serve, this);
}

Screen::~Screen()
{
    // Set before the wake byte, so the woken thread sees it and returns. The descriptors are
    // closed after the join because the thread polls them until then.
    m_stopping = true;
    const char byte = 0;
    (void)!::write(m_wake[1], &byte, 1);
    m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

// Blocks until the serving thread has applied the mode, so on return the listener has already been
// dealt with. Must not be called from the onFrame callback: that runs on the serving thread, which
// would then wait for itself.
void Screen::setMode(Mode mode, int transmissions)
{
    std::unique_lock lock(m_lock);
    m_mode = mode;
    m_transmissions = transmissions;
    const uint64_t request = ++m_requested;
    const char byte = 0;
    (void)!::write(m_wake[1], &byte, 1);
    m_changed.wait(lock, [&] { return m_applied >= request; });
}

void Screen::setReplyPrefix(const std::string& prefix)
{
    std::lock_guard lock(m_lock);
    m_prefix = prefix;
}

void Screen::onFrame(std::function<void(const Frame&)> callback)
{
    std::lock_guard lock(m_lock);
    m_onFrame = std::move(callback);
}

std::vector<Screen::Frame> Screen::frames() const
{
    std::lock_guard lock(m_lock);
    return m_frames;
}

// Returns false on timeout. The count starts again after clearFrames().
bool Screen::waitFrames(size_t count, int timeoutMs) const
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_frames.size() >= count; });
}

void Screen::clearFrames()
{
    std::lock_guard lock(m_lock);
    m_frames.clear();
}

size_t Screen::connections() const
{
    std::lock_guard lock(m_lock);
    return m_connections;
}

bool Screen::waitConnections(size_t count, int timeoutMs) const
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_connections >= count; });
}

void Screen::apply()
{
    // The pipe is non-blocking, so this loop ends once it is empty. Draining before the mode is
    // read means a request arriving in between leaves its byte and causes one more wake rather
    // than being lost.
    char drain[64];
    while (::read(m_wake[0], drain, sizeof drain) > 0) {
    }
    std::lock_guard lock(m_lock);
    const bool listening = m_mode != Mode::NotListening;
    if (listening && m_listener < 0)
        m_listener = listenOn(m_port);
    if (!listening && m_listener >= 0) {
        ::close(m_listener);
        m_listener = -1;
    }
    // One pass can serve several requests: with 4 and 5 both pending this becomes 5 and releases
    // both waiting callers.
    m_applied = m_requested;
    m_changed.notify_all();
}

// Returns false when the thread should stop or poll failed. When wake is set, apply() has run and
// may have closed or replaced the listener, so the caller must poll again before using its
// descriptor.
bool Screen::waitReadable(int fd, bool& wake)
{
    pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    // Without a listener the pipe alone is polled, and the thread sleeps until the next mode
    // change.
    const nfds_t count = fd >= 0 ? 2 : 1;
    while (::poll(fds, count, -1) < 0)
        if (errno != EINTR)
            return false;
    wake = fds[0].revents != 0;
    if (wake)
        apply();
    return !m_stopping;
}

void Screen::serve()
{
    while (!m_stopping) {
        bool wake = false;
        if (!waitReadable(m_listener, wake))
            return;
        if (wake || m_listener < 0)
            continue;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        bool closeAtOnce;
        {
            // Counted before the client is handled, so connections closed at once are included.
            std::lock_guard lock(m_lock);
            ++m_connections;
            closeAtOnce = m_mode == Mode::CloseAtOnce;
            m_changed.notify_all();
        }
        if (!closeAtOnce)
            handle(client);
        ::close(client);
    }
}

// Reads until the client leaves or the screen stops. Switching to NotListening closes the listener
// but keeps this connection, whose frames are then recorded without an answer.
void Screen::handle(int client)
{
    const std::string guard = Guard;
    std::string buffer;
    std::string previous;
    int transmission = 0;
    for (;;) {
        bool wake = false;
        if (!waitReadable(client, wake))
            return;
        if (wake)
            continue;
        char chunk[4096];
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        buffer.append(chunk, static_cast<size_t>(n));
        // A read may bring part of a frame or several; an incomplete tail stays in the buffer for
        // the next read.
        for (size_t end; (end = buffer.find(guard)) != std::string::npos;) {
            const std::string frame = buffer.substr(0, end + guard.size());
            buffer.erase(0, end + guard.size());
            // Counts identical frames in a row on this connection: A, A, B, A gives 1, 2, 1, 1.
            transmission = frame == previous ? transmission + 1 : 1;
            previous = frame;
            answer(client, frame, transmission);
        }
    }
}

void Screen::answer(int client, const std::string& bytes, int transmission)
{
    Frame frame{bytes, split(bytes)};
    std::string reply;
    std::function<void(const Frame&)> onFrame;
    int babblePause = -1;
    {
        std::lock_guard lock(m_lock);
        // Recorded before the reply goes out, so a client holding its acknowledgement can already
        // find the frame in frames().
        m_frames.push_back(frame);
        m_changed.notify_all();
        // Copied so that it can run without the lock; a callback that calls frames() would
        // otherwise deadlock.
        onFrame = m_onFrame;
        if (m_mode == Mode::Flood)
            babblePause = 0;
        else if (m_mode == Mode::Drip)
            babblePause = m_transmissions;
        // With m_transmissions at 3, the first two copies of a frame go unanswered and the third
        // and later ones are acknowledged. In Drip mode the same field is the pause in
        // milliseconds.
        const bool acknowledge = m_mode == Mode::Acknowledge ||
                                 (m_mode == Mode::AfterTransmissions && transmission >= m_transmissions);
        if (acknowledge)
            reply = m_prefix + Ack;
    }
    if (onFrame)
        onFrame(frame);
    if (!reply.empty())
        sendAll(client, reply);
    if (babblePause >= 0)
        babble(client, babblePause);
}

// Sends noise without reading from the client until the mode changes, the screen stops or the
// connection fails.
void Screen::babble(int client, int pauseMs)
{
    std::string noise;
    while (noise.size() < 4096)
        noise += "CMD=NAK;";
    // A drip sends one byte per pause, each time the first one, "C", so a whole reply never forms.
    const bool drip = pauseMs > 0;
    const Mode mode = drip ? Mode::Drip : Mode::Flood;
    for (;;) {
        // Flooding waits for room in the socket; dripping waits its pause.
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {client, static_cast<short>(drip ? 0 : POLLOUT), 0}};
        const int ready = ::poll(fds, 2, drip ? pauseMs : 50);
        if (ready < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0) {
            // Needed here too, because setMode() waits for this thread to apply its request.
            apply();
            std::lock_guard lock(m_lock);
            if (m_stopping || m_mode != mode)
                return;
            continue;
        }
        if (m_stopping || (fds[1].revents & (POLLERR | POLLHUP)) != 0)
            return;
        if (!drip && (fds[1].revents & POLLOUT) == 0)
            continue;
        // MSG_DONTWAIT keeps a full socket from blocking the thread; a partial send is fine, as
        // the noise has no framing to preserve.
        const ssize_t n = ::send(client, noise.data(), drip ? 1 : noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;
    }
}

} // namespace sim
