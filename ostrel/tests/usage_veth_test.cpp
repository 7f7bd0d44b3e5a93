// Ostrel's modem data usage on a real interface: the test moves itself into
// a private network and mount namespace with a fresh sysfs, where a veth pair
// carries the bearer's interface name "wwan0"; the broker, the mock bus and
// Ostrel all run in there. Needs root (unshare), else skipped.
#include <gtest/gtest.h>

#include <QDate>
#include <QSettings>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "OstrelFixture.h"

using namespace ostreltest;

namespace {

const std::string Stats = "ulvo/network/modem/stats";

uint64_t counter(const char* name)
{
    std::ifstream in(std::string("/sys/class/net/wwan0/statistics/") + name);
    uint64_t value = 0;
    in >> value;
    return value;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Sends `count` UDP datagrams of `size` bytes to an address reached through `device`.
void send(const char* address, int count, size_t size)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, address, &to.sin_addr);
    const std::string payload(size, 'u');
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(payload.size()));
    close(fd);
}

// The namespace: "lo" up, IPv6 off (no traffic of its own on the pair),
// wwan0 sends to 10.77.0.2 and receives what its peer sends to 10.78.0.2.
// Both far ends are static neighbours, so nothing waits for an answer.
void makeNamespace()
{
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
    writeFile("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
    const char* commands[] = {
        "ip link set lo up",
        "ip link add wwan0 type veth peer name wwan0peer",
        "ip addr add 10.77.0.1/24 dev wwan0",
        "ip addr add 10.78.0.1/24 dev wwan0peer",
        "ip link set wwan0 up",
        "ip link set wwan0peer up",
        "ip neigh replace 10.77.0.2 lladdr 02:00:00:00:77:02 dev wwan0 nud permanent",
        "ip neigh replace 10.78.0.2 lladdr 02:00:00:00:78:02 dev wwan0peer nud permanent",
    };
    for (const char* command : commands) {
        int status = -1;
        const std::string output = testsupport::runCommand(std::string(command) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << command << ": " << output;
    }
}

TEST(UsageVeth, TrafficAcrossTheDataInterfaceGrowsTheMonth)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private network namespace needs root";
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        GTEST_SKIP() << "unshare: " << std::strerror(errno);
    makeNamespace();
    if (HasFatalFailure())
        return;

    testsupport::TempDir work;
    setenv("OSTREL_SNAPSHOT", work.file("snapshot.ini").c_str(), 1);
    unsetenv("OSTREL_COUNTER_DIR");
    auto scene = std::make_unique<Scene>();
    scene->start("[Modem]\nusageSec=1\n");
    const auto settle = [&] {
        const size_t seen = scene->watcher.on(Stats).size();
        return !scene->watcher.waitFor(Stats, seen + 2).topic.empty();
    };
    const QString month = QDate::currentDate().toString("yyyy-MM");
    const auto stored = [&](const char* key) {
        return QSettings(QString::fromStdString(scene->ostrel.dir().file("stats/modem.ini")), QSettings::IniFormat)
            .value(month + "/" + key)
            .toULongLong();
    };

    ASSERT_TRUE(scene->ostrel.waitForLog("[Modem] Started monitoring Data usage")) << scene->ostrel.errors();
    ASSERT_TRUE(settle()) << scene->ostrel.errors();
    const uint64_t rx0 = counter("rx_bytes");
    const uint64_t tx0 = counter("tx_bytes");
    const uint64_t receivedBefore = stored("rxbytes");
    const uint64_t sentBefore = stored("txbytes");
    // Without a snapshot the first sample took the whole counters.
    EXPECT_EQ(receivedBefore, rx0);
    EXPECT_EQ(sentBefore, tx0);

    send("10.77.0.2", 40, 1200); // out of wwan0
    send("10.78.0.2", 25, 900);  // out of the peer, into wwan0
    const uint64_t rx1 = counter("rx_bytes");
    const uint64_t tx1 = counter("tx_bytes");
    EXPECT_GT(rx1 - rx0, 25u * 900);
    EXPECT_GT(tx1 - tx0, 40u * 1200);
    ASSERT_TRUE(settle());
    EXPECT_EQ(stored("rxbytes") - receivedBefore, rx1 - rx0);
    EXPECT_EQ(stored("txbytes") - sentBefore, tx1 - tx0);

    ASSERT_EQ(scene->bus.command("state modem0 30 100 0"), "ok");
    EXPECT_TRUE(scene->ostrel.waitForLog("[Modem] Stopped monitoring Data usage"));
}

} // namespace
