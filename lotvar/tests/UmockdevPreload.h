#pragma once
// For test programs that see a umockdev test bed through libudev: the
// program runs itself again with umockdev's preload library when it is not
// loaded yet. Call it from a static initializer, before any test.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace lotvartest {

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_read1(void* address);
#endif

// The libraries to preload. Under the thread checker its own library comes
// first: umockdev's opens, closes and sockets go to libc directly, so with
// the preload alone the checker never sees a descriptor closed and another
// made with its number, and takes Paho's socket for the test's closed pipe.
// First in line, its interceptors see every call before umockdev's.
inline std::string umockdevPreload()
{
    std::string libraries = "libumockdev-preload.so.0";
#if defined(__SANITIZE_THREAD__)
    Dl_info checker{};
    if (dladdr(reinterpret_cast<void*>(&__tsan_read1), &checker) && checker.dli_fname)
        libraries = std::string(checker.dli_fname) + ":" + libraries;
#endif
    return libraries;
}

inline bool runUnderUmockdevPreload()
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "libumockdev-preload")) {
        // The tools a test runs get umockdev's library alone, as before.
        setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
        return true;
    }
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');)
        args.push_back(arg);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    setenv("LD_PRELOAD", umockdevPreload().c_str(), 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
    execv("/proc/self/exe", argv.data());
    return false;
}

} // namespace lotvartest
