#include "interpose.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace inspector_test {

namespace {

std::mutex g_lock;
std::vector<time_t> g_sets;
std::atomic<int> g_clockError{0};
std::atomic<long> g_uid{-1};

} // namespace

std::vector<time_t> takeClockSets()
{
    std::lock_guard guard(g_lock);
    return std::exchange(g_sets, {});
}

void setClockError(int error)
{
    g_clockError = error;
}

void setUid(std::optional<uid_t> uid)
{
    g_uid = uid ? static_cast<long>(*uid) : -1;
}

} // namespace inspector_test

extern "C" int clock_settime(clockid_t, const struct timespec* ts)
{
    if (const int error = inspector_test::g_clockError.load()) {
        errno = error;
        return -1;
    }
    std::lock_guard guard(inspector_test::g_lock);
    inspector_test::g_sets.push_back(ts->tv_sec);
    return 0;
}

extern "C" uid_t getuid()
{
    const long uid = inspector_test::g_uid.load();
    return uid >= 0 ? static_cast<uid_t>(uid) : static_cast<uid_t>(syscall(SYS_getuid));
}
