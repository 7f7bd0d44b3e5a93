#pragma once
// The dovrel program in the printer test bed, against a broker that only
// takes the service's default login; helpers to watch the broker, talk the
// TCP protocol and read the simulated printer's record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FreePort.h"
#include "Mosquitto.h"
#include "Subscriber.h"
#include "TCPClient.h"
#include "TempDir.h"
#include "ThreadStates.h"
#include "TimeFactor.h"
#include "WaitFor.h"
#include "WaitForValue.h"

namespace dovreltest {

inline const testsupport::Mosquitto::Options kLogin{"VestraUser", "quillbrake"};

inline std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    return testsupport::waitFor(condition, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(20));
}

// mosquitto_sub with the service's login: "topic qos retained payload" lines,
// with QoS and retain flag as published; it waits `seconds` stretched by the
// time factor.
inline std::string watch(const testsupport::Mosquitto& broker, const std::string& topics, int count, int seconds,
                         const std::string& clientId = "")
{
    const std::string id = clientId.empty() ? std::string() : " -i " + clientId;
    return testsupport::runCommand("mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker.port()) + id +
                                    " -u VestraUser -P quillbrake -V mqttv5 --retain-as-published -q 2 -F '%t %q %r %p' " + topics + " -C " +
                                   std::to_string(count) + " -W " + std::to_string(testsupport::scaledSeconds(seconds)) + " 2>/dev/null");
}

// A recorded message as watch() prints it: "topic qos retained payload".
inline std::string line(const testsupport::Message& message)
{
    return message.topic + " " + std::to_string(message.qos) + " " + (message.retained ? "1 " : "0 ") +
           message.payload + "\n";
}

// The first message on each topic, one line each: whatever else the service
// publishes meanwhile (a status poll that already changed the status).
inline std::string firstOnEach(const testsupport::Subscriber& subscriber, const std::vector<std::string>& topics,
                               std::chrono::milliseconds limit = std::chrono::seconds(15))
{
    std::string lines;
    for (const std::string& topic : topics)
        if (const auto message = subscriber.waitFor(testsupport::on(topic), limit))
            lines += line(*message);
    return lines;
}

// Starts a subscriber at once and collects its output when asked.
class Watcher {
public:
    Watcher(const testsupport::Mosquitto& broker, const std::string& topics, int count, int seconds)
        : mId(nextId()),
          mThread([this, &broker, topics, count, seconds] { mOutput = watch(broker, topics, count, seconds, mId); })
    {
        // Whatever is published next must reach it: wait for the broker's
        // answer to its subscription, however slow the machine is.
        broker.waitForSubscription(mId);
    }
    ~Watcher()
    {
        if (mThread.joinable())
            mThread.join();
    }
    std::string output()
    {
        mThread.join();
        return mOutput;
    }

private:
    static std::string nextId()
    {
        static std::atomic<int> count{0};
        return "watcher-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    }

    std::string mId;
    std::string mOutput;
    std::thread mThread;
};

class Program {
public:
    // Runs `dovrel -e <verbosity> -f <dir>/dovrel.json -p <port> extra...` in
    // the test bed, the bed built with `bed` (launcher options); each of
    // fifos is made a FIFO in the folder first.
    Program(const std::string& settings, const std::string& extra = "", const std::string& bed = "",
            const std::string& verbosity = "-vvv", std::initializer_list<std::string> fifos = {})
        : mPort(testsupport::freeLoopbackPort())
    {
        mkdir(record().c_str(), 0700);
        if (!settings.empty())
            mDir.write("dovrel.json", settings);
        for (const std::string& fifo : fifos)
            if (mkfifo(mDir.file(fifo).c_str(), 0600) != 0)
                ADD_FAILURE() << "cannot make the FIFO " << fifo;
        mCommand = std::string(PRINTER_TESTBED) + " " + bed + " --record " + record() + " -- " + DOVREL_PROGRAM +
                   " -e " + verbosity + " -f " + configFile() + " -p " + std::to_string(mPort) + " " + extra + " >>" +
                   mDir.file("dovrel.log") + " 2>&1";
        launch();
    }
    // SIGKILL to the program, as a power cut ends it, then the same program
    // again on the same files.
    void killAndRestart()
    {
        waitFor([this] { return dovrelPid() > 0; });
        if (const pid_t pid = dovrelPid(); pid > 0)
            kill(pid, SIGKILL);
        if (!reap(std::chrono::seconds(30)))
            ADD_FAILURE() << "the test bed did not end with the program";
        launch();
    }
    // The program has 30 s (stretched by the test time factor) to stop on
    // SIGTERM; one that does not is a failure, killed with its launcher.
    ~Program()
    {
        if (mPid <= 0)
            return;
        const pid_t program = dovrelPid();
        kill(program > 0 ? program : mPid, SIGTERM);
        if (reap(std::chrono::seconds(30)))
            return;
        ADD_FAILURE() << "dovrel did not stop within 30 s of SIGTERM; its threads:\n"
                      << testsupport::threadStates(program > 0 ? program : mPid) << "its log:\n" << log();
        if (program > 0)
            kill(program, SIGKILL);
        kill(mPid, SIGKILL);
        reap(std::chrono::seconds(10));
    }
    uint16_t port() const { return mPort; }
    // The settings file written over, as an operator's hand edit.
    void editSettings(const std::string& settings) const { mDir.write("dovrel.json", settings); }
    std::string record() const { return mDir.file("record"); }
    std::string configFile() const { return mDir.file("dovrel.json"); }
    std::string log() const { return mDir.read("dovrel.log"); }
    std::string lines() const { return readFile(record() + "/lines.txt"); }
    // The printed lines once the test bed's copy (rewritten every 50 ms)
    // holds each of `parts`; else as they are at the deadline.
    std::string linesWith(std::initializer_list<std::string> parts) const
    {
        return testsupport::waitForFile(record() + "/lines.txt", [&](const std::string& lines) {
            for (const std::string& part : parts)
                if (lines.find(part) == std::string::npos)
                    return false;
            return true;
        });
    }
    void setPaper(const std::string& hex) const { mDir.write("record/paper", hex); }
    // Writes a control file of the launcher's record folder.
    void control(const std::string& name, const std::string& text) const { mDir.write("record/" + name, text); }
    std::string recorded(const std::string& name) const { return readFile(record() + "/" + name); }

    // The program itself: the launcher's only child.
    pid_t dovrelPid() const
    {
        const std::string children =
            readFile("/proc/" + std::to_string(mPid) + "/task/" + std::to_string(mPid) + "/children");
        return pid_t(std::atoi(children.c_str()));
    }
    // SIGTERM to the program; its exit status as the launcher reports it.
    int terminate(int signal = SIGTERM)
    {
        waitFor([this] { return dovrelPid() > 0; });
        if (const pid_t pid = dovrelPid(); pid > 0)
            kill(pid, signal);
        return wait();
    }
    // A signal to the launcher (the test bed) instead, as a run script's
    // stop gives it; its exit status as wait() gives it.
    int stopLauncher(int signal)
    {
        waitFor([this] { return dovrelPid() > 0; });
        kill(mPid, signal);
        return wait();
    }
    // The launcher's exit status once it ended (it ends with the program),
    // -1 when it is still running after 30 s (it is then left to the destructor).
    int wait()
    {
        return reap(std::chrono::seconds(30)) ? mStatus : -1;
    }

private:
    void launch()
    {
        mPid = fork();
        if (mPid == 0) {
            execl("/bin/sh", "sh", "-c", ("exec " + mCommand).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // Waits for the launcher's end at most the limit (stretched); true once reaped.
    bool reap(std::chrono::milliseconds limit)
    {
        int status = -1;
        const bool ended = testsupport::waitFor([&] { return waitpid(mPid, &status, WNOHANG) == mPid; }, limit,
                                                std::chrono::milliseconds(20));
        if (!ended)
            return false;
        mPid = -1;
        mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    testsupport::TempDir mDir;
    uint16_t mPort;
    std::string mCommand;
    pid_t mPid = -1;
    int mStatus = -1;
};

// One client of the TCP protocol.
class Terminal {
public:
    explicit Terminal(uint16_t port)
    {
        waitFor([&] {
            try {
                mClient.connect("127.0.0.1", port);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        });
    }
    // Everything that arrives until the line is quiet for 300 ms; the first
    // byte may take longer on a loaded machine (both stretched by the test
    // time factor).
    std::string receive(int firstByteMs = 2000)
    {
        std::string text;
        mClient.setReadTimeout(testsupport::scaledMs(firstByteMs));
        int byte = mClient.read();
        mClient.setReadTimeout(testsupport::scaledMs(300));
        for (; byte >= 0; byte = mClient.read())
            text.push_back(char(byte));
        return text;
    }
    std::string send(const std::string& bytes)
    {
        mClient.print(bytes);
        return receive();
    }
    // Sends the bytes and waits (up to 10 s) for a reply of the expected
    // size, then for anything more until the line is quiet for 300 ms: a slow
    // reply is still taken whole, a longer one is still seen.
    std::string exchange(const std::string& bytes, size_t expectedSize)
    {
        mClient.print(bytes);
        return receiveSized(expectedSize);
    }
    // Waits (up to 10 s) for a reply of the expected size, then for anything
    // more until the line is quiet for 300 ms: a reply that comes in parts
    // on a busy machine is still taken whole.
    std::string receiveSized(size_t expectedSize)
    {
        std::string text;
        mClient.setReadTimeout(100);
        const auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(10));
        while (text.size() < expectedSize && mClient.connected() &&
               std::chrono::steady_clock::now() < deadline) {
            const int byte = mClient.read();
            if (byte >= 0)
                text.push_back(char(byte));
        }
        mClient.setReadTimeout(testsupport::scaledMs(300));
        for (int byte; (byte = mClient.read()) >= 0;)
            text.push_back(char(byte));
        return text;
    }
    TCPClient& client() { return mClient; }

private:
    TCPClient mClient;
};

} // namespace dovreltest
