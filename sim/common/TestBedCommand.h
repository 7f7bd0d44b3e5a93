#pragma once
// The command a umockdev test bed runs: started under umockdev's preload
// library, with the sanitizer runtime the test bed was built with ahead of
// it, and waited for with the stop signals passed on, so that stopping the
// test bed stops the command and the test bed ends only after it.
//
// umockdev's preload library calls libc directly: behind it, a sanitizer's
// interceptors never see what its wrappers do (the thread checker would not
// see read() fill a buffer). Ahead of it, they see every call first.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <sanitizer/common_interface_defs.h>
#endif

extern char** environ;

namespace sim {

class TestBedCommand {
public:
    // Holds the stop signals (TERM, INT, HUP) and SIGCHLD for wait(). Make it
    // first in main, before any thread starts: the threads inherit the mask,
    // so a stop signal that comes while the test bed is being built waits
    // for the command instead of ending the test bed alone.
    TestBedCommand()
    {
        sigemptyset(&mHeld);
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
            sigaddset(&mHeld, signal);
        pthread_sigmask(SIG_BLOCK, &mHeld, &mBefore);
    }
    TestBedCommand(const TestBedCommand&) = delete;
    TestBedCommand& operator=(const TestBedCommand&) = delete;

    // Starts command (a null-terminated argument list, looked up in PATH);
    // false when no process could be made. `name` prefixes the messages.
    bool start(char** command, const char* name)
    {
        std::vector<std::string> settings = environment();
        std::vector<char*> envp;
        for (std::string& setting : settings)
            envp.push_back(setting.data());
        envp.push_back(nullptr);
        const std::string failure = std::string(name) + ": exec " + command[0];
        mChild = ::fork();
        if (mChild < 0) {
            std::perror((std::string(name) + ": fork").c_str());
            return false;
        }
        if (mChild == 0) {
            // A stop signal passed on before this point is taken here.
            pthread_sigmask(SIG_SETMASK, &mBefore, nullptr);
            ::execvpe(command[0], command, envp.data());
            std::perror(failure.c_str());
            ::_exit(127);
        }
        return true;
    }

    // Waits for the command's end, passing each stop signal on to it; its
    // status as a shell reports it (128 + the signal that ended it).
    int wait()
    {
        for (;;) {
            int status = 0;
            const pid_t ended = ::waitpid(mChild, &status, WNOHANG);
            if (ended == mChild)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (ended < 0 && errno != EINTR)
                return 1;
            // An end after the look above leaves SIGCHLD pending: no wake-up is lost.
            const int signal = ::sigwaitinfo(&mHeld, nullptr);
            if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP)
                ::kill(mChild, signal);
        }
    }

private:
    // The test bed's environment with umockdev's preload library (after the
    // runtime) and the runtime's options for it.
    static std::vector<std::string> environment()
    {
        std::string preload = runtime() + "libumockdev-preload.so.0";
        // An AddressSanitizer build refuses a library preloaded before its runtime.
        std::string asan = "verify_asan_link_order=0";
        std::vector<std::string> settings;
        for (char** entry = environ; *entry; ++entry) {
            const std::string setting = *entry;
            if (setting.rfind("LD_PRELOAD=", 0) == 0 && setting.size() > 11)
                preload += ":" + setting.substr(11);
            else if (setting.rfind("ASAN_OPTIONS=", 0) == 0 && setting.size() > 13)
                asan += ":" + setting.substr(13);
            else if (setting.rfind("LD_PRELOAD=", 0) != 0 && setting.rfind("ASAN_OPTIONS=", 0) != 0)
                settings.push_back(setting);
        }
        settings.push_back("LD_PRELOAD=" + preload);
        settings.push_back("ASAN_OPTIONS=" + asan);
        return settings;
    }

    // The sanitizer runtime library of this build followed by ':', or nothing.
    static std::string runtime()
    {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        Dl_info library{};
        if (dladdr(reinterpret_cast<void*>(&__sanitizer_set_report_path), &library) && library.dli_fname &&
            std::strstr(library.dli_fname, ".so"))
            return std::string(library.dli_fname) + ":";
#endif
        return {};
    }

    sigset_t mHeld{};
    sigset_t mBefore{};
    pid_t mChild = -1;
};

} // namespace sim
