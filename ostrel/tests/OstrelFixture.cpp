/*
 * Runs a program and a Python mock bus as child processes and lets tests watch what they do. Both
 * children come from one fork-and-exec helper and end through one terminate helper, with a process
 * id of -1 meaning that none is running. The program's output goes to files that are read again on
 * each poll, while the bus is driven over a pair of pipes, one answer line per command. Scene
 * joins the parts: it writes the settings with the broker's port, then starts the program on the
 * bus address.
 */
#include "OstrelFixture.h"

#include "WaitFor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ostreltest {

namespace {

// A file that cannot be opened gives an empty string, so polling may begin before the child has
// created its log.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void terminate(pid_t& pid)
{
    // kill() with 0 or -1 would signal a whole group of processes, not one child.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5s)) {
        kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this wait may block; it also reaps the child.
        waitpid(pid, &status, 0);
    }
    pid = -1;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out,
            const std::string& err, int stdinFd = -1, int stdoutFd = -1)
{
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Changing folder comes first, so relative output paths and a relative program path
        // resolve against cwd.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        const int devnull = open("/dev/null", O_RDWR);
        // dup2 clears close-on-exec on the copy: the child keeps descriptors 0 to 2 while the
        // O_CLOEXEC pipe ends vanish at exec.
        dup2(stdinFd >= 0 ? stdinFd : devnull, 0);
        const int o = stdoutFd >= 0 ? stdoutFd : (out.empty() ? devnull : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        const int e = err.empty() ? devnull : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when exec failed; _exit skips the exit handlers and stream buffers
        // inherited from the test process.
        _exit(127);
    }
    return pid;
}

} // namespace

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    return testsupport::waitFor(done, limit, 20ms);
}

Ostrel::Ostrel() : m_runtime(m_dir.file("run"))
{
    // A copy, not a symbolic link: the program finds its settings beside itself.
    testsupport::runCommand("cp '" OSTREL_BINARY "' '" + m_dir.file("ostrel") + "'");
    // Never the machine's /run: tests run side by side.
    ::mkdir(m_runtime.c_str(), 0700);
}

Ostrel::~Ostrel()
{
    stop();
}

void Ostrel::start(const std::vector<std::string>& args, const std::string& busAddress,
                   const std::vector<std::string>& wrapper)
{
    // Set in the test process itself, since the child inherits its environment at the fork.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
    if (m_runtime.empty())
        unsetenv("RUNTIME_DIRECTORY");
    else
        setenv("RUNTIME_DIRECTORY", m_runtime.c_str(), 1);
    std::vector<std::string> argv = wrapper;
    argv.push_back(m_dir.file("ostrel"));
    argv.insert(argv.end(), args.begin(), args.end());
    // Both files are truncated here, so after a restart the log holds only the new run.
    m_pid = spawn(argv, m_dir.path(), m_dir.file("stdout"), m_dir.file("stderr"));
}

// Gives -1 when the program outlasts the limit and is stopped, or when a signal ended it.
int Ostrel::run(const std::vector<std::string>& args)
{
    start(args);
    int status = 0;
    if (!waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 10s)) {
        stop();
        return -1;
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Searches the whole log since the start, so text written before this call matches at once.
bool Ostrel::waitForLog(const std::string& text, std::chrono::milliseconds limit) const
{
    return waitUntil([&] { return errors().find(text) != std::string::npos; }, limit);
}

std::string Ostrel::output() const
{
    return readFile(m_dir.file("stdout"));
}

std::string Ostrel::errors() const
{
    return readFile(m_dir.file("stderr"));
}

void Ostrel::stop()
{
    terminate(m_pid);
}

bool Ostrel::endsOn(int signal, std::chrono::milliseconds limit)
{
    kill(m_pid, signal);
    int status = 0;
    // On a timeout m_pid stays set, so stop() can still end the program.
    if (!waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit))
        return false;
    m_pid = -1;
    return true;
}

NetBus::NetBus()
{
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_pid = spawn({"/usr/bin/python3", NETBUS_SCRIPT, m_dir.path()}, "", "", m_dir.file("stderr"), toChild[0],
                  fromChild[1]);
    // The parent drops the child's ends; with its own copy of the write end open, readLine() would
    // never see end of file after the child died.
    close(toChild[0]);
    close(fromChild[1]);
    m_in = toChild[1];
    m_out = fromChild[0];
    const std::string first = readLine();
    if (first.rfind("ADDRESS ", 0) != 0)
        throw std::runtime_error("netbus did not start: " + first + readFile(m_dir.file("stderr")));
    m_address = first.substr(8);
}

NetBus::~NetBus()
{
    close(m_in);
    terminate(m_pid);
    close(m_out);
}

// Bytes after a newline stay in m_buffer for the next call: "ok\nerr" returns "ok" and keeps
// "err". End of file or a read error gives an empty string.
std::string NetBus::readLine()
{
    for (;;) {
        const auto end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        char chunk[512];
        const ssize_t n = read(m_out, chunk, sizeof chunk);
        if (n <= 0)
            return {};
        m_buffer.append(chunk, size_t(n));
    }
}

std::string NetBus::command(const std::string& line)
{
    const std::string text = line + "\n";
    if (write(m_in, text.data(), text.size()) != ssize_t(text.size()))
        return "error write";
    return readLine();
}

std::vector<Message> Watcher::on(const std::string& topic) const
{
    std::vector<Message> result;
    for (auto& m : messages())
        if (m.topic == topic)
            result.push_back(m);
    return result;
}

Message Watcher::waitFor(const std::string& topic, size_t seen, const std::function<bool(const Message&)>& match,
                         std::chrono::milliseconds limit) const
{
    Message found;
    waitUntil(
        [&] {
            const std::vector<Message> all = on(topic);
            // Each poll rescans from `seen`: with 2, the third message on the topic is the first
            // one tried.
            for (size_t i = seen; i < all.size(); ++i)
                if (match(all[i])) {
                    found = all[i];
                    return true;
                }
            return false;
        },
        limit);
    return found;
}

Message Watcher::waitFor(const std::string& topic, size_t count, std::chrono::milliseconds limit) const
{
    std::vector<Message> found;
    waitUntil(
        [&] {
            found = on(topic);
            return found.size() >= count;
        },
        limit);
    // Count starts at 1: 3 returns found[2], even if five messages have arrived.
    return found.size() >= count ? found[count - 1] : Message{};
}

void Scene::start(const std::string& settings, const std::vector<std::string>& wrapper)
{
    // The extra settings follow the [Modem] keys, so a key given without its own section header
    // lands in that section.
    ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(broker.port()) +
                                          "\n[Modem]\nusername=ulvo\npassword=gsm-secret\npin=4321\n" + settings);
    ostrel.start({"-e", "-v", "3"}, bus.address(), wrapper);
}

} // namespace ostreltest
