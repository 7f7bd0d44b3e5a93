#pragma once
// SIGINT ignored in the test process while a child starts, so the child
// inherits it ignored, as a job a shell starts in the background does.
// The handling before is restored when the guard goes.
#include <csignal>

namespace testsupport {

class IgnoredSigint {
public:
    IgnoredSigint()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &m_before);
    }
    ~IgnoredSigint() { sigaction(SIGINT, &m_before, nullptr); }
    IgnoredSigint(const IgnoredSigint&) = delete;
    IgnoredSigint& operator=(const IgnoredSigint&) = delete;

private:
    struct sigaction m_before {};
};

} // namespace testsupport
