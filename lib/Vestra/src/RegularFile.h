#pragma once
// Opening a file a service reads at start or on a command (settings, the
// kept broker, key stores, files a command names) only when it is a regular
// file. The open does not block, so a FIFO without a writer or a device node
// put in the file's place cannot hold the service; anything but a regular
// file is refused naming it, and the caller goes on as when it is missing.
#include <cstddef>
#include <string>

namespace RegularFile {

enum class State {
    Read,        // a regular file, open (or read whole)
    Missing,     // no such file
    NotRegular,  // a FIFO, folder, device or socket
    TooLarge,    // more bytes than the reader takes
    Failed       // it cannot be opened or read
};

// An open regular file (its descriptor in blocking mode), closed when it
// goes; or why there is none.
class [[nodiscard]] Opened {
public:
    Opened(int fd, State state, std::string problem) : m_fd(fd), m_state(state), m_problem(std::move(problem)) {}
    ~Opened();
    Opened(Opened&& other) noexcept;
    Opened& operator=(Opened&&) = delete;
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;

    explicit operator bool() const { return m_state == State::Read; }
    State state() const { return m_state; }
    // "'<path>' is not a regular file", "cannot open '<path>': <reason>"...;
    // empty when open. Never quotes the file's bytes.
    const std::string& problem() const { return m_problem; }
    int fd() const { return m_fd; }
    // Hands the descriptor over (to a FILE or a QFile): the caller closes it.
    int release();

private:
    int m_fd;
    State m_state;
    std::string m_problem;
};

// Whether a symbolic link in the file's place is followed (a settings file
// an operator links elsewhere) or refused as no regular file (a working
// file of the service's own, which a link would let another user choose).
enum class Links { Follow, Refuse };

Opened open(const std::string& path, Links links = Links::Follow);

// A working file of the service's own opened to add to its end, made
// owner-only when missing. Neither a link nor a FIFO (which would hold the
// caller) nor a file of another user in its place is opened: in a folder
// others may write, any of these lets them choose what the service writes
// to or read what it writes. Refused naming the file.
Opened appendTo(const std::string& path);

struct Contents {
    State state = State::Missing;
    std::string text;     // the whole file when read
    std::string problem;  // as Opened::problem, or "'<path>' is larger than N bytes"
    explicit operator bool() const { return state == State::Read; }
};

// The whole file, when it is a regular file of at most maxBytes.
Contents read(const std::string& path, size_t maxBytes, Links links = Links::Follow);

// What is in the file's place, for a library that opens and reads it by
// name (Qt's settings class waits on a FIFO for good and reads a file whole):
// Read for a regular file of at most maxBytes, Missing for none, else why
// not (text stays empty). Checked just before each use by the library.
Contents check(const std::string& path, size_t maxBytes, Links links = Links::Follow);
// check() allows the library to open the file (or to make it).
inline bool usable(const Contents& checked)
{
    return checked.state == State::Read || checked.state == State::Missing;
}

// For such a file at start: anything but a regular file of at most maxBytes
// in its place is moved aside as "<path>.bak", so the caller goes on as
// without a file. Why it was moved (and whether that failed), or empty when
// the place holds such a file or nothing.
std::string setAsideUnlessUsable(const std::string& path, size_t maxBytes, Links links = Links::Follow);

} // namespace RegularFile
