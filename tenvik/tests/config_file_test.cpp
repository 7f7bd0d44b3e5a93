// The configuration file: reading, merging the observers' sections, the
// written form, keeping an unusable file, and atomic replacement.
#include "config/Config.h"

#include "LineSearch.h"
#include "Log.h"
#include "Mosquitto.h"
#include "SmallDisk.h"
#include "StderrCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>

// The bytes this thread has asked of operator new: what building a log
// record costs, whatever the machine's speed.
namespace {
thread_local std::size_t t_allocated = 0;
}

void* operator new(std::size_t bytes)
{
    t_allocated += bytes;
    if (void* p = std::malloc(bytes ? bytes : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

// One section with two numbers; a member of the wrong type keeps the old value.
struct Section : ulvo::Config::Observer {
    Section(std::string key, int a) : key(std::move(key)), values{{"a", a}, {"b", 2}} {}
    void onConfigSet(const nlohmann::json& document) override
    {
        ++sets;
        if (!document.is_object() || !document.contains(key) || !document[key].is_object())
            return;
        for (auto& [name, value] : values.items())
            if (document[key].contains(name) && document[key][name].is_number_integer())
                value = document[key][name];
    }
    nlohmann::json onConfigGet() const override { return {{key, values}}; }
    std::string key;
    nlohmann::json values;
    int sets = 0;
};

using tenviktest::contains;

struct ConfigFileTest : ::testing::Test {
    testsupport::TempDir dir;
    std::string path = dir.file("tenvik.json");
    std::shared_ptr<Section> device = std::make_shared<Section>("device", 1);
    std::shared_ptr<Section> tcp = std::make_shared<Section>("tcp", 5);
    ulvo::Config::Config config{path};

    static void SetUpTestSuite()
    {
        static const bool opened = Log::open("tenvik_config_test", true, false);
        (void)opened;
        Log::setLevel(Log::Debug);
    }
    void SetUp() override
    {
        config.observerAttach(device);
        config.observerAttach(tcp);
        config.observerAttach(device);
    }
    nlohmann::json file() const { return nlohmann::json::parse(dir.read("tenvik.json")); }
};

const nlohmann::json DEFAULTS = {{"device", {{"a", 1}, {"b", 2}}}, {"tcp", {{"a", 5}, {"b", 2}}}};

TEST_F(ConfigFileTest, MissingFileIsCreatedWithDefaultsMode0600)
{
    testsupport::StderrCapture capture;
    config.update();
    EXPECT_TRUE(contains(capture.lines(), "Could not read config file: '" + path + "'."));
    EXPECT_EQ(file(), DEFAULTS);
    EXPECT_EQ(device->sets, 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = dir.read("tenvik.json");
    EXPECT_EQ(text, DEFAULTS.dump(4));
    EXPECT_NE(text.back(), '\n');
}

TEST_F(ConfigFileTest, UnusableFilesAreKeptAsBakAndReplacedByDefaults)
{
    struct Case {
        const char* content;
        const char* error;
    };
    const Case cases[] = {
        {"", "the file is empty"},
        {"{\"device\": {\"a\": 3}} trailing", "Invalid JSON"},
        {"{\"device\": {\"a\": 3}", "Invalid JSON"},
        {"[1, 2]", nullptr},
    };
    for (const auto& c : cases) {
        dir.write("tenvik.json", c.content);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        unlink((path + ".bak").c_str());
        testsupport::StderrCapture capture;
        config.update();
        const auto lines = capture.lines();
        if (c.error) {
            EXPECT_TRUE(contains(lines, "Could not read config file '" + path + "': " + c.error)) << c.content;
        }
        EXPECT_TRUE(contains(lines, path + ".bak")) << c.content;
        EXPECT_EQ(dir.read("tenvik.json.bak"), c.content);
        struct stat kept {};
        ASSERT_EQ(stat((path + ".bak").c_str(), &kept), 0);
        EXPECT_EQ(kept.st_mode & 0777, 0600u) << "readable like the file that replaced it";
        EXPECT_EQ(file(), DEFAULTS) << c.content;
    }
}

TEST_F(ConfigFileTest, ValidFileIsMergedAndWrittenBack)
{
    dir.write("tenvik.json", R"({"device": {"a": 7, "b": "text"}, "other": 1, "tcp": {}})");
    testsupport::StderrCapture capture;
    config.update();
    EXPECT_EQ(device->sets, 1); // attached twice, told once
    nlohmann::json expected = DEFAULTS;
    expected["device"]["a"] = 7; // "b" of the wrong type keeps its value
    EXPECT_EQ(file(), expected);
    EXPECT_FALSE(file().contains("other"));
    EXPECT_TRUE(contains(capture.lines(), "[Settings] "));
}

TEST_F(ConfigFileTest, EmptySetReappliesTheCache)
{
    config.update();
    for (const nlohmann::json& empty : {nlohmann::json(), nlohmann::json::object(), nlohmann::json::array()}) {
        const int before = tcp->sets;
        unlink(path.c_str());
        (void)config.configSet(empty);
        EXPECT_EQ(tcp->sets, before + 1);
        EXPECT_EQ(file(), DEFAULTS);
    }
}

TEST_F(ConfigFileTest, FirstObserverWinsASharedKey)
{
    auto a = std::make_shared<Section>("same", 1);
    auto b = std::make_shared<Section>("same", 2);
    ulvo::Config::Config shared(dir.file("shared.json"));
    shared.observerAttach(a);
    shared.observerAttach(b);
    const int first = std::less<ulvo::Config::Observer*>()(a.get(), b.get()) ? 1 : 2;
    EXPECT_EQ(shared.configGet()["same"]["a"], first);
}

// A set of about 1 MB at debug level: each record stays within the log's
// cap with every secret masked, and showing it costs no more than its
// beginning (nothing masks or prints the whole document per record).
TEST_F(ConfigFileTest, ALargeSetIsLoggedWithinTheRecordCapWithItsSecretsMasked)
{
    config.update();
    nlohmann::json large = {{"device", {{"a", 3}}}};
    nlohmann::json& entries = large["device"]["entries"] = nlohmann::json::array();
    for (int i = 0; i < 11000; ++i)
        entries.push_back({{"name", "entry-" + std::to_string(i)},
                           {"password", "pw-Hidden-" + std::to_string(i)},
                           {"url", "ftp://user:pw-InUrl-" + std::to_string(i) + "@192.0.2.1/x"}});
    ASSERT_GT(large.dump().size(), 1000000u);
    const auto allocatedBySet = [&](Log::Level level) {
        Log::setLevel(level);
        const std::size_t before = t_allocated;
        EXPECT_TRUE(config.configSet(large));
        return t_allocated - before;
    };
    testsupport::StderrCapture capture;
    const std::size_t quiet = allocatedBySet(Log::Warning);
    const std::size_t debug = allocatedBySet(Log::Debug);
    const auto lines = capture.lines();
    EXPECT_LT(debug, quiet + 256 * 1024) << "at warning level " << quiet << " bytes, at debug level " << debug;
    EXPECT_TRUE(contains(lines, "Setting config {\"device\":{\"a\":3,\"entries\":[{\"name\":\"entry-0\","
                                "\"password\":\"********\",\"url\":\"ftp://user:********@192.0.2.1/x\"}"));
    EXPECT_TRUE(contains(lines, "... (shown in part)"));
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), Log::MaxMessage + 100);
        EXPECT_EQ(line.find("pw-Hidden-"), std::string::npos) << line.substr(0, 200);
        EXPECT_EQ(line.find("pw-InUrl-"), std::string::npos) << line.substr(0, 200);
    }
    EXPECT_EQ(device->values["a"], 3);
    EXPECT_EQ(file()["device"]["a"], 3);
}

// A set the disk refuses is answered as refused, and the observers get the
// settings back that were in force; the file keeps them too.
TEST(ConfigFileDisk, ASetThatCannotBeSavedIsUndone)
{
    for (const auto failure : {testsupport::SmallDisk::Failure::Full, testsupport::SmallDisk::Failure::ReadOnly}) {
        SCOPED_TRACE(testsupport::failureName(failure));
        testsupport::SmallDisk disk;
        if (!disk.mounted())
            GTEST_SKIP() << disk.reason();
        auto device = std::make_shared<Section>("device", 1);
        ulvo::Config::Config config(disk.file("tenvik.json"));
        config.observerAttach(device);
        config.update();
        const std::string before = [&] {
            std::ifstream in(disk.file("tenvik.json"));
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        ASSERT_TRUE(disk.make(failure));
        const AtomicFile::Result saved = config.configSet({{"device", {{"a", 9}}}});
        EXPECT_FALSE(saved);
        EXPECT_NE(saved.reason().find("tenvik.json"), std::string::npos) << saved.reason();
        EXPECT_EQ(device->values["a"], 1);
        EXPECT_EQ(config.configGet()["device"]["a"], 1);
        std::ifstream in(disk.file("tenvik.json"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    }
}

// A full file system in a private mount namespace: the write fails half-way
// and the old file stays whole.
TEST_F(ConfigFileTest, FailedWriteLeavesOldFileWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private tmpfs";
    const char* source = std::getenv("ULVO_SOURCE_DIR");
    (void)source;
    const std::string script =
        "unshare -m sh -c '"
        "mount -t tmpfs -o size=64k tmpfs " + dir.path() + " || exit 3; "
        "printf %s \\{\\\"device\\\":\\{\\\"a\\\":9\\}\\} > " + path + "; "
        "dd if=/dev/zero of=" + dir.file("fill") + " bs=1k count=100 2>/dev/null; "
        "TENVIK_CONFIG_TEST_CHILD=" + path + " \"$0\" --gtest_filter=ConfigFileChild.* >/dev/null 2>&1; "
        "echo rc=$?; cat " + path + "' /proc/" + std::to_string(getpid()) + "/exe";
    int status = -1;
    const std::string out = testsupport::runCommand(script, &status);
    if (out.find("rc=") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << out;
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"device\":{\"a\":9}}"), std::string::npos) << out;
}

// Run by the test above inside the namespace: a big section must fail to be
// written and report it.
TEST(ConfigFileChild, WriteFailsOnFullDisk)
{
    const char* path = std::getenv("TENVIK_CONFIG_TEST_CHILD");
    if (path == nullptr)
        GTEST_SKIP() << "only inside the namespace";
    auto big = std::make_shared<Section>("device", 1);
    big->values["text"] = std::string(200000, 'x');
    ulvo::Config::Config config(path);
    config.observerAttach(big);
    config.configGet();
    ASSERT_FALSE(config.fileWrite());
}

} // namespace
