// Settings files checked against independent readers and writers: the
// sqlite3 tool for the database form and Python's json module for the text
// form.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "Mosquitto.h"  // runCommand
#include "Settings.h"
#include "TempDir.h"
#include "WaitFor.h"

using testsupport::runCommand;
using testsupport::TempDir;

namespace {

// Wraps a path in single quotes for the shell. Nothing is escaped, so the text must hold no single
// quote of its own.
std::string quote(const std::string& text)
{
    return "'" + text + "'";
}

// The statements go through a file: they hold quotes of their own. A lock
// still held by a process on its way out (a tool just killed) is waited for.
std::string sqlite(const std::string& db, const std::string& sql)
{
    // The script stays beside the database and is overwritten by the next call, so a listing of
    // that folder would show it.
    const std::string script = db + ".sql";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before sqlite3 reads it.
    std::ofstream(script) << sql << "\n";
    // Error text is merged into the result, so a comparison with "" also checks that the tool
    // reported nothing.
    return runCommand("sqlite3 -batch -cmd '.timeout 10000' " + quote(db) + " < " + quote(script) + " 2>&1");
}

// A file that can't be opened reads as empty text, which lets a caller poll for a file that
// doesn't exist yet.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool fileExists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Python's own reading of a JSON file, written back with 4-space indentation.
std::string pythonJson(const std::string& path)
{
    return runCommand("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\"));"
                      " sys.stdout.write(json.dumps(d, indent=4, ensure_ascii=False))' " +
                      quote(path));
}

// The slash in a key becomes nesting in the JSON form, while the database form keeps the whole key
// in one column. The values cover a negative number, a text and a signed number that isn't
// negative; the last one changes type on its way through JSON.
SettingStore sample()
{
    SettingStore store;
    store["a/b"] = Variant(-1);
    store["a/c"] = Variant("x");
    store["a/d"] = Variant(5);
    return store;
}

} // namespace

TEST(OrsineSettingsFiles, AutoChoosesTheFileTypeByItsExtension)
{
    TempDir dir;
    const SettingStore store = sample();
    ASSERT_TRUE(store.save(dir.file("s.db")));
    EXPECT_EQ(sqlite(dir.file("s.db"), "SELECT key FROM settings ORDER BY key;"), "a/b\na/c\na/d\n");
    ASSERT_TRUE(store.save(dir.file("s.json")));
    EXPECT_EQ(readFile(dir.file("s.json")).substr(0, 1), "{");
    // A name without an extension, an unknown extension and one in capitals are all refused, so
    // the match is case-sensitive. A refused save must not leave an empty file either.
    for (const char* name : {"plain", "s.txt", "s.JSON"}) {
        EXPECT_FALSE(store.save(dir.file(name))) << name;
        EXPECT_FALSE(fileExists(dir.file(name))) << name;
    }
    SettingStore other;
    EXPECT_FALSE(other.load(dir.file("s.txt")));
    // With the format named by the caller, the extension isn't needed to choose the reader.
    EXPECT_TRUE(other.load(dir.file("s.json"), SettingStore::JSON));
    EXPECT_EQ(other.keys(), (std::vector<std::string>{"a/b", "a/c", "a/d"}));
}

TEST(OrsineSettingsFiles, JsonRoundTripKeepsTypesAsTheJsonReaderSeesThem)
{
    TempDir dir;
    const std::string path = dir.file("orsine.json");
    ASSERT_TRUE(sample().saveJSON(path));
    const std::string expected = "{\n    \"a\": {\n        \"b\": -1,\n        \"c\": \"x\",\n        \"d\": 5\n    }\n}";
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(pythonJson(path), expected);

    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    SettingStore loaded;
    // Loading adds to what the store holds: this key isn't in the file and must still be there
    // afterwards.
    loaded["kept"] = Variant("yes");
    ASSERT_TRUE(loaded.loadJSON(path));
    EXPECT_EQ(loaded.get("a/b"), Variant(-1));
    EXPECT_EQ(loaded.get("a/b").type(), Variant::Integer);
    EXPECT_EQ(loaded.get("a/c"), Variant("x"));
    // A number without a sign reads back as unsigned.
    EXPECT_EQ(loaded.get("a/d").toString(), "5");
    EXPECT_EQ(loaded.get("a/d").type(), Variant::Unsigned);
    EXPECT_EQ(loaded.get("kept"), Variant("yes"));
}

TEST(OrsineSettingsFiles, EmptyStoreIsNullAndShorterSaveLeavesOnlyTheNewText)
{
    TempDir dir;
    const std::string path = dir.file("s.json");
    ASSERT_TRUE(sample().saveJSON(path));
    // The longer sample was saved to the same path just before, so any of its text left behind
    // "null" would show in the comparison.
    ASSERT_TRUE(SettingStore().saveJSON(path));
    EXPECT_EQ(readFile(path), "null");
    EXPECT_EQ(runCommand("jq -c . " + quote(path)), "null\n");
    SettingStore loaded;
    // A file holding only null loads successfully and adds no keys; it isn't treated as an error.
    ASSERT_TRUE(loaded.loadJSON(path));
    EXPECT_TRUE(loaded.keys().empty());

    SettingStore one;
    one["k"] = Variant("v");
    ASSERT_TRUE(sample().saveJSON(path));
    ASSERT_TRUE(one.saveJSON(path));
    EXPECT_EQ(readFile(path), "{\n    \"k\": \"v\"\n}");
    // Nothing of the temporary file stays behind; the file replaced last is kept.
    EXPECT_EQ(runCommand("ls " + quote(dir.path())), "s.json\ns.json.bak\n");
    // Of the four saves to this path, the backup holds the third, which the last one replaced, and
    // not the "null" of the second.
    EXPECT_EQ(readFile(path + ".bak"), sample().toJson().dump(4));
}

TEST(OrsineSettingsFiles, JsonLoadErrors)
{
    TempDir dir;
    testsupport::LogCapture capture;
    SettingStore store;
    store["kept"] = Variant(1);
    EXPECT_FALSE(store.loadJSON(dir.file("missing.json")));
    // Refused at once, unread: opening a FIFO without a writer waits for one.
    ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
    EXPECT_FALSE(store.loadJSON(dir.file("fifo.json")));
    dir.write("bad.json", "{\"a\": ");
    // Broken text throws, whereas a file that can't be opened or isn't regular returns false.
    // Callers have to handle both.
    EXPECT_THROW(store.loadJSON(dir.file("bad.json")), nlohmann::json::parse_error);
    // The entry set before the three failed loads is still the only one, so the truncated object
    // left no "a" behind.
    EXPECT_EQ(store.keys(), std::vector<std::string>{"kept"});
    const auto lines = capture.messages();
    EXPECT_TRUE(capture.contains(lines, "[Settings] loadJSON(): could not open file '" + dir.file("missing.json") + "'."));
    EXPECT_TRUE(capture.contains(lines, "[Settings] loadJSON(): '" + dir.file("fifo.json") + "' is not a regular file."));
}

TEST(OrsineSettingsFiles, FailedJsonSaveKeepsTheOldFile)
{
    TempDir dir;
    const std::string path = dir.file("orsine.json");
    ASSERT_TRUE(sample().saveJSON(path));
    const std::string before = readFile(path);
    // Two hundred characters make the saved text longer than the 50-byte limit used further down.
    SettingStore other;
    other["z"] = Variant(std::string(200, 'z'));

    // No descriptor left for the temporary file.
    {
        testsupport::LogCapture capture;
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        // Inside this block the name stands for the old limits and hides the text saved above,
        // which is compared again after the block.
        const rlimit before = limit;
        // Only the soft limit is lowered, so it can be raised again without privileges.
        limit.rlim_cur = 64;  // few to fill
        setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> taken;
        // Takes descriptors until open fails at the limit, so that saveJSON finds none free.
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
            taken.push_back(fd);
        const bool saved = other.saveJSON(path);
        // The descriptors and the limit are given back before any check, since a failed ASSERT
        // leaves the test at once and later code needs to open files.
        for (const int fd : taken)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &before);
        EXPECT_FALSE(saved);
        const auto lines = capture.messages();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("saveJSON(): could not open file '" + path + "': Too many open files."),
                  std::string::npos)
            << lines.back();
    }
    EXPECT_EQ(readFile(path), before);

    // A write cut short by the file-size limit.
    {
        // By default this signal ends the process when a write passes the size limit. Ignored, it
        // lets the write fail with an error that saveJSON can report.
        signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = 50;
        setrlimit(RLIMIT_FSIZE, &small);
        const bool written = other.saveJSON(path);
        // Restored before the checks, because the limit holds for every file this process writes
        // and is inherited by the commands it runs.
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_FALSE(written);
    }
    EXPECT_EQ(readFile(path), before);
    // Neither failed save leaves a temporary file or a backup: the only successful save had
    // nothing to replace.
    EXPECT_EQ(runCommand("ls " + quote(dir.path())), "orsine.json\n");
}

TEST(OrsineSettingsFiles, SqliteLayoutAndValuesAgreeWithTheTool)
{
    TempDir dir;
    const std::string db = dir.file("s.db");
    SettingStore store = sample();
    // Access by operator[] is enough to create the entry.
    store["n"];  // a null entry
    store["pi"] = Variant(3.25);
    ASSERT_TRUE(store.saveSQLite(db));
    EXPECT_EQ(sqlite(db, ".schema settings"),
              "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER);\n");
    // quote() shows how each value is stored: '-1' in quotes is text, not a number, and the type
    // column tells them apart. The null entry is stored as empty text with type 0, not as NULL.
    EXPECT_EQ(sqlite(db, "SELECT key, quote(value), type FROM settings ORDER BY key;"),
              "a/b|'-1'|2\na/c|'x'|1\na/d|'5'|2\nn|''|0\npi|'3.25'|4\n");

    // Rows written by the tool, NULLs included, load with their types.
    EXPECT_EQ(sqlite(db, "INSERT INTO settings VALUES ('t/flag', 'true', 5);"
                         "INSERT INTO settings VALUES ('t/nothing', NULL, 0);"
                         "INSERT INTO settings VALUES ('t/u', '7', 3);"),
              "");
    SettingStore loaded;
    ASSERT_TRUE(loaded.loadSQLite(db));
    // The expected map is the saved store plus the tool's three rows: type 5 with 'true' gives a
    // bool, type 3 an unsigned number, and NULL with type 0 a null value.
    EXPECT_EQ(loaded.toMap(), [&] {
        VariantMap expected = store.toMap();
        expected["t/flag"] = Variant(true);
        expected["t/nothing"] = Variant();
        expected["t/u"] = Variant(7u);
        return expected;
    }());
}

TEST(OrsineSettingsFiles, SqliteErrorsKeepStoreAndTable)
{
    TempDir dir;
    const std::string db = dir.file("other.db");
    // A valid database without a settings table, so the load fails at the query and not at
    // opening.
    EXPECT_EQ(sqlite(db, "CREATE TABLE t (x);"), "");
    testsupport::LogCapture capture;
    SettingStore store;
    EXPECT_FALSE(store.loadSQLite(db));
    EXPECT_FALSE(store.loadSQLite(dir.file("missing.db")));
    const auto lines = capture.messages();
    EXPECT_TRUE(capture.contains(lines, "[Settings] loadSQLite(): no such table: settings")) << lines.size();
    // SQLite creates a missing database by default when opening it, so a load has to avoid that.
    EXPECT_FALSE(fileExists(dir.file("missing.db")));
}

TEST(OrsineSettingsFiles, SaveIntoADatabaseLockedByTheToolKeepsTheOldTable)
{
    TempDir dir;
    const std::string db = dir.file("s.db");
    ASSERT_TRUE(sample().saveSQLite(db));

    // The tool holds an exclusive transaction until it is killed.
    const std::string marker = dir.file("locked");
    const pid_t tool = fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
        // Parent and child both set the group, so it exists before the kill whichever of them runs
        // first.
        setpgid(0, 0);
        // The marker is printed after BEGIN EXCLUSIVE has run. The sleep keeps the pipe open; at
        // end of input sqlite3 would exit and release the lock.
        const std::string script = "{ echo 'BEGIN EXCLUSIVE;'; echo \".print locked\"; sleep 60; } | sqlite3 " +
                                   quote(db) + " > " + quote(marker);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails; it leaves without running the exit handlers copied from the
        // test process.
        _exit(127);
    }
    setpgid(tool, tool);
    // Kept in a variable and asserted later, so that a failure here can't return before the tool
    // is killed and reaped.
    const bool locked = testsupport::waitFor([&] { return readFile(marker) == "locked\n"; }, std::chrono::seconds(20));

    SettingStore other;
    other["z"] = Variant(1);
    testsupport::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const bool saved = other.saveSQLite(db);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The negative number signals the whole group: the shell, the sleep and sqlite3. waitpid then
    // reaps only the shell, so sqlite3 may still be exiting when the table is read below.
    kill(-tool, SIGKILL);
    waitpid(tool, nullptr, 0);

    ASSERT_TRUE(locked);
    EXPECT_FALSE(saved);
    EXPECT_GE(waited, std::chrono::milliseconds(1500));  // the busy time-out was waited for
    const auto lines = capture.messages();
    EXPECT_TRUE(capture.contains(lines, "[Settings] saveSQLite(): database is locked")) << lines.size();
    EXPECT_EQ(sqlite(db, "SELECT key FROM settings ORDER BY key;"), "a/b\na/c\na/d\n");
}

TEST(OrsineSettingsFiles, StoreOperations)
{
    SettingStore store;
    store["baud"] = Variant(9600);
    VariantMap defaults;
    defaults["baud"] = Variant(115200);
    defaults["device"] = Variant("/dev/ttyS1");
    // merge only fills gaps: baud stays 9600 and the missing device is added. fromMap below
    // overwrites, giving 115200.
    store.merge(defaults);
    EXPECT_EQ(store.get("baud"), Variant(9600));
    EXPECT_EQ(store.get("device"), Variant("/dev/ttyS1"));
    store.fromMap(defaults);
    EXPECT_EQ(store.get("baud"), Variant(115200));

    EXPECT_FALSE(store.exists("absent"));
    // Reading through operator[] adds a null entry, so the same key exists on the next line;
    // exists() alone adds nothing.
    EXPECT_TRUE(store["absent"].isNull());
    EXPECT_TRUE(store.exists("absent"));

    SettingStore copy;
    copy.load(std::map<std::string, Variant>{{"only", Variant(1)}});
    EXPECT_EQ(copy.keys(), std::vector<std::string>{"only"});
}
