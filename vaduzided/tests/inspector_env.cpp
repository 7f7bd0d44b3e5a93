#include "inspector_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Log.h"
#include "Paths.h"
#include "String.h"

namespace inspector_test {

namespace {

class StubEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        const std::string path = std::string(STUB_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
        setenv("PATH", path.c_str(), 1);
        setenv("ULVO_STUB_LOG", sandboxDir().file("calls.log").c_str(), 1);
        unsetenv("ULVO_STUB_FAIL");
        Log::open("inspector_test", std::getenv("INSPECTOR_TEST_LOG") != nullptr, false);
        Log::setLevel(Log::Debug);
        resetSystemFiles();
        auto& p = Vaduzided::paths();
        p.journaldConf = sandboxDir().file("journald.conf");
        p.rsyslogRule = sandboxDir().file("redirect.conf");
        p.serialNumber = sandboxDir().file("serialnumber");
    }
};

const testing::Environment* const registered = testing::AddGlobalTestEnvironment(new StubEnvironment);

} // namespace

const testsupport::TempDir& sandboxDir()
{
    static testsupport::TempDir dir;
    return dir;
}

std::vector<std::vector<std::string>> takeCalls()
{
    std::vector<std::vector<std::string>> calls;
    const std::string file = sandboxDir().file("calls.log");
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        for (std::string field; std::getline(stream, field, '\t');)
            fields.push_back(field);
        calls.push_back(fields);
    }
    in.close();
    std::ofstream(file, std::ios::trunc).close();
    return calls;
}

void makeJournal(const std::string& file, const std::string& exportText)
{
    const std::string input = file + ".export";
    std::ofstream(input) << exportText;
    const std::string command = std::string(STUB_DIR) + "/make-journal '" + file + "' < '" + input + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void resetSystemFiles()
{
    sandboxDir().write("journald.conf", "[Journal]\n#Storage=auto\n#SystemMaxUse=\n#SystemMaxFileSize=\n"
                                        "#ForwardToSyslog=yes\n#MaxLevelStore=debug\n#MaxLevelSyslog=debug\n");
    sandboxDir().write("redirect.conf", "");
    takeCalls();
}

} // namespace inspector_test
