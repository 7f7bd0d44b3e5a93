// The dovrel program with the TL60 (USB printer node) and the CAPD247 (USB
// serial converter) in the test bed: detection picks their drivers, the
// CAPD247's "printer" settings reach its memory switches at start, its own
// QR command and platen reports reach MQTT, and a TL60 page whose status
// read fails restarts the service core.
#include "program_support.h"

#include "WaitForValue.h"

#include <sched.h>
#include <sys/mount.h>

namespace {

using namespace dovreltest;

// Before any thread starts: a private /dev/shm for the programs run here.
const bool gPrivateShm = [] {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=16m") == 0;
}();

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string settings(const testsupport::Mosquitto& broker, const std::string& more)
{
    return R"({"mqtt": {"url": "127.0.0.1:)" + std::to_string(broker.port()) + R"("})" + more + "}";
}

class PrinterPrograms : public ::testing::Test {
protected:
    testsupport::Mosquitto broker{kLogin};
    void publish(const std::string& topic, const std::string& payload)
    {
        ASSERT_EQ(broker.publish("ulvo/dovrel/" + topic, payload), 0);
    }
};

TEST_F(PrinterPrograms, Capd247SettingsQrAndPlaten)
{
    ASSERT_TRUE(gPrivateShm);
    testsupport::Subscriber subscriber(broker, {"ulvo/dovrel/config", "ulvo/dovrel/info", "ulvo/dovrel/status"});
    Program program(settings(broker, R"(, "statusPeriod": 200,
                                         "printer": {"printDensity": 111, "automaticStatusEnabled": false})"),
                    "", "--personality capd247 --interface 02");
    const std::string state =
        firstOnEach(subscriber, {"ulvo/dovrel/config", "ulvo/dovrel/info", "ulvo/dovrel/status"});
    EXPECT_TRUE(contains(state, R"("manufacturer":"Seiko")")) << state << program.log();
    EXPECT_TRUE(contains(state, R"("firmware":"5")")) << state;
    // Written at start, automatic status forced on, and read back.
    EXPECT_TRUE(contains(state, R"("automaticStatusEnabled":true)")) << state;
    EXPECT_TRUE(contains(state, R"("printDensity":111)")) << state;
    // The test bed mirrors the memory switches every 50 ms: the factory block
    // shows until the one Dovrel wrote has reached it.
    const std::string block = testsupport::waitForFile(program.record() + "/block.txt", [](const std::string& b) {
        return b.size() >= 80 && b.compare(6, 4, "6fe4") == 0;
    });
    EXPECT_TRUE(block.size() >= 80 && block.compare(6, 4, "6fe4") == 0) << block;
    EXPECT_TRUE(contains(program.log(), "[Seiko::CAPD247::Driver] Reading config from printer...")) << program.log();

    publish("print/qr", R"({"code":"https://example.org/t/42","errorCorrection":"h"})");
    EXPECT_TRUE(waitFor([&] { return contains(program.recorded("qr.txt"), "https://example.org/t/42"); }))
        << program.log();

    // The printer reports the open platen by itself; the retained status follows.
    program.control("platen", "1");
    std::string status;
    EXPECT_TRUE(waitFor([&] {
        status = watch(broker, "-t ulvo/dovrel/status", 1, 2);
        return contains(status, R"("platenOpen":true)");
    })) << status;
    EXPECT_TRUE(contains(status, "ulvo/dovrel/status 0 1 {")) << status;
    EXPECT_EQ(program.terminate(), 0);
}

TEST_F(PrinterPrograms, Tl60PageWithReadErrorRestartsTheCore)
{
    // No status poll in between: the page's own status check meets the error.
    Program program(settings(broker, R"(, "statusPeriod": 600000)"), "",
                    "--personality tl60 --manufacturer 'CUSTOM Engineering S.p.A.' --product TL60");
    const std::string info = watch(broker, "-t ulvo/dovrel/info", 1, 15);
    EXPECT_TRUE(contains(info, R"("manufacturer":"Custom")")) << info << program.log();
    EXPECT_TRUE(contains(info, R"("type":"USB")")) << info;

    program.control("readerror", "1");
    // The test bed reads its control files every 50 ms: the page goes once the failure is armed.
    ASSERT_TRUE(waitFor([&] { return program.recorded("readerror.armed") == "1"; }));
    Watcher failed(broker, "-t ulvo/dovrel/print/page/response/1", 1, 10);
    publish("print/page/request/1", R"(["Hello"])");
    const std::string reply = failed.output();
    EXPECT_TRUE(contains(reply, R"("description":"Serial port: read() I/O error")")) << reply << program.log();
    EXPECT_TRUE(waitFor([&] { return contains(program.log(), "[Dovrel] Restarted!"); })) << program.log();
    // The printer was detected again: the next page prints.
    const std::string log = program.log();
    EXPECT_LT(log.find("[Dovrel] Restarting..."), log.rfind("udev matched [0] 'manufacturer'")) << log;

    Watcher done(broker, "-t ulvo/dovrel/print/page/response/2", 1, 10);
    publish("print/page/request/2", R"(["Hello again"])");
    EXPECT_TRUE(contains(done.output(), R"({"completed":true})")) << program.log();
    EXPECT_TRUE(waitFor([&] { return contains(program.lines(), "Hello again\n"); })) << program.lines();
    EXPECT_EQ(program.terminate(), 0);
}

} // namespace
