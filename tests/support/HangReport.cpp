// Linked into every test program: when a test is still running shortly
// before its time limit (ULVO_TEST_TIMEOUT, in seconds, set by CTest), every
// thread of the process writes its stack to stderr before CTest ends it, so
// that a hang on a busy runner says where each thread waits.
//
// The report runs in signal handlers, so it uses system calls only: a
// thread may be stopped anywhere, inside malloc or holding a lock.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

std::atomic<int> g_answered{0};
std::atomic_flag g_writing = ATOMIC_FLAG_INIT;

int reportSignal()
{
    return SIGRTMIN + 3;
}

void writeText(const char* text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        left -= static_cast<size_t>(written);
    }
}

// Decimal digits of value into out (room for 21 characters).
const char* decimal(long value, char* out)
{
    char digits[21];
    int count = 0;
    unsigned long rest = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest > 0);
    int at = 0;
    if (value < 0)
        out[at++] = '-';
    while (count > 0)
        out[at++] = digits[--count];
    out[at] = '\0';
    return out;
}

void sleepMs(long ms)
{
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The calling thread's id, name and stack, written as one block.
void writeOwnStack()
{
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    char tid[24];
    char name[32] = {};
    char path[64] = "/proc/self/task/";
    std::strcat(path, decimal(static_cast<long>(::syscall(SYS_gettid)), tid));
    std::strcat(path, "/comm");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t got = ::read(fd, name, sizeof name - 1);
        if (got > 0 && name[got - 1] == '\n')
            name[got - 1] = '\0';
        ::close(fd);
    }
    while (g_writing.test_and_set(std::memory_order_acquire))
        sleepMs(1);
    writeText("--- thread ");
    writeText(tid);
    writeText(" (");
    writeText(name);
    writeText(")\n");
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    g_writing.clear(std::memory_order_release);
}

struct LinuxDirent64 {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[];
};

// Asks every other thread for its stack and waits a little for each.
void askOtherThreads()
{
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    const long self = static_cast<long>(::syscall(SYS_gettid));
    const pid_t pid = ::getpid();
    char buffer[4096];
    int asked = 0;
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
            at += entry->length;
            const long tid = std::strtol(entry->name, nullptr, 10);
            if (tid <= 0 || tid == self)
                continue;
            if (::syscall(SYS_tgkill, pid, tid, reportSignal()) == 0)
                ++asked;
        }
    }
    ::close(fd);
    // A thread that blocks the signal never answers: the wait is bounded.
    for (int waited = 0; g_answered.load() < asked && waited < 3000; waited += 10)
        sleepMs(10);
}

void onReportSignal(int, siginfo_t* info, void*)
{
    const int savedErrno = errno;
    if (info->si_code == SI_TIMER) {
        writeText("\n=== The test is still running close to its time limit; where its threads are:\n");
        askOtherThreads();
        writeOwnStack();
        writeText("=== end of the threads' stacks\n");
    } else {
        writeOwnStack();
        ++g_answered;
    }
    errno = savedErrno;
}

struct HangReport {
    HangReport()
    {
        const char* limit = std::getenv("ULVO_TEST_TIMEOUT");
        const long seconds = limit ? std::strtol(limit, nullptr, 10) : 0;
        if (seconds < 10)
            return;
        // Loads the unwinder now: the first backtrace may allocate.
        void* frames[4];
        ::backtrace(frames, 4);
        struct sigaction action {};
        action.sa_sigaction = &onReportSignal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (::sigaction(reportSignal(), &action, nullptr) != 0)
            return;
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = reportSignal();
        timer_t timer{};
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
            return;
        // The report needs a few seconds before CTest's own end.
        const long margin = seconds / 10 > 5 ? seconds / 10 : 5;
        itimerspec when{};
        when.it_value.tv_sec = seconds - margin;
        ::timer_settime(timer, 0, &when, nullptr);
    }
};

const HangReport g_hangReport;

} // namespace
