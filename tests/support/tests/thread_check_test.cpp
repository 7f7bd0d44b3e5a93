// The thread checker's suppressions (tests/tsan.supp) leave out what the
// broker library does on its own, never our code on its threads: a value
// written in one of its callbacks and read on another thread without a lock
// is reported, and the same value kept under a lock gives no report at all.
// Built only under the thread checker; each case runs this program again as
// a child with the suppressions scripts/test-thread uses and reads what the
// child reported.
#include "Mosquitto.h"
#include "TempDir.h"
#include "TimeFactor.h"

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

int gWritten = 0; // written on the library's thread, read on the test's
std::mutex gLock;

__attribute__((noinline)) void writtenInTheCallback(bool locked)
{
    if (locked) {
        std::lock_guard lock(gLock);
        gWritten = 1;
    } else {
        gWritten = 1;
    }
}

__attribute__((noinline)) int readOnTheTestThread(bool locked)
{
    if (locked) {
        std::lock_guard lock(gLock);
        return gWritten;
    }
    return gWritten;
}

// The child: the connected handler writes, the test's thread reads while the
// connection token is still open (its wait would order the two). Around it,
// what every client of ours does with the library, whose own reports the
// suppressions leave out: a callback object, publications and their tokens.
TEST(ThreadCheck, ChildWritesInACallback)
{
    const char* url = std::getenv("ULVO_THREAD_CHECK_BROKER");
    if (!url)
        GTEST_SKIP() << "run as a child of ThreadCheck.ARaceOnTheLibrarysThreadIsReported";
    const bool locked = std::getenv("ULVO_THREAD_CHECK_LOCKED") != nullptr;
    mqtt::async_client client(url, "thread-check");
    mqtt::callback quiet;
    client.set_callback(quiet);
    client.set_connected_handler([locked](const std::string&) { writtenInTheCallback(locked); });
    const auto connecting = client.connect();
    const auto end = std::chrono::steady_clock::now() + testsupport::scaled(30s);
    while (!readOnTheTestThread(locked) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(readOnTheTestThread(locked)) << "never connected";
    connecting->wait();
    for (int i = 0; i < 5; ++i)
        client.publish("thread-check/" + std::to_string(i), "x", 1, false)->wait();
    client.disconnect()->wait();
}

std::string reportsIn(const std::string& dir)
{
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

TEST(ThreadCheck, ARaceOnTheLibrarysThreadIsReported)
{
    const char* source = std::getenv("ULVO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    testsupport::Mosquitto broker;
    struct Case {
        const char* name;
        bool locked;
        bool reported;
    };
    const Case cases[] = {
        {"unordered", false, true},
        {"under a lock", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir reports;
        int status = -1;
        const std::string output = testsupport::runCommand(
            "ULVO_THREAD_CHECK_BROKER=" + broker.url() + (c.locked ? " ULVO_THREAD_CHECK_LOCKED=1" : "") +
                " ULVO_TSAN_REPORT_PATH=" + reports.path() + "/report" + " TSAN_OPTIONS='suppressions=" + source +
                "/tests/tsan.supp exitcode=66 history_size=7 second_deadlock_stack=1' timeout " +
                std::to_string(testsupport::scaledSeconds(60)) + " /proc/" + std::to_string(getpid()) +
                "/exe --gtest_filter=ThreadCheck.ChildWritesInACallback 2>&1",
            &status);
        const std::string found = reportsIn(reports.path());
        EXPECT_EQ(status, c.reported ? 66 : 0) << output << found;
        EXPECT_EQ(found.find("writtenInTheCallback") != std::string::npos, c.reported) << found;
        if (!c.reported) {
            EXPECT_EQ(found, "");
        }
    }
}

} // namespace
