#pragma once
// Helpers of the Lotvar tests: a record of the Qt log messages, a settings
// file of the test's own for the in-process views, and Python's json module
// as the oracle for JSON documents.
#include <QJsonDocument>
#include <QString>
#include <QtGlobal>

#include <string>
#include <vector>

#include "TempDir.h"
#include "qtmqtt_fixture.h"

namespace lotvartest {

// Records every Qt message ("warning [Config] ...") while alive.
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    size_t count(const std::string& text) const;
    void clear();

private:
    QtMessageHandler m_previous;
};

// A settings file of the test's own in a temporary folder, made the store's
// current file (the identity is set first, as in main).
class SettingsFile {
public:
    explicit SettingsFile(const std::string& content = "");
    const testsupport::TempDir& dir() const { return m_dir; }
    std::string path() const { return m_dir.file("Lotvar.conf"); }
    std::string read() const { return m_dir.read("Lotvar.conf"); }

private:
    testsupport::TempDir m_dir;
};

// The JSON document Debian's Python prints for the expression.
QJsonDocument pythonJson(const std::string& expression);

// The trip records' clean-up zips in folders of its own under /dev/shm: the
// process gets a private mount namespace with an empty tmpfs there, so
// parallel tests and the machine's own /dev/shm stay apart. Threads started
// later (the pool's) inherit it. Once per process; needs root.
bool privateShm();

using qtmqtt::test::waitUntil;
// Runs the event loop for ms.
void spin(int ms);

} // namespace lotvartest
