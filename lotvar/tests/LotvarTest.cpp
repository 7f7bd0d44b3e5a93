#include "LotvarTest.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <mutex>
#include <sched.h>
#include <sys/mount.h>

#include "Identity.h"
#include "Mosquitto.h"
#include "manager/Settings.h"

namespace lotvartest {

namespace {

std::mutex g_lock;
std::vector<std::string> g_lines;

void record(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    static const char* const names[] = {"debug", "warning", "critical", "fatal", "info"};
    std::lock_guard<std::mutex> lock(g_lock);
    g_lines.push_back(std::string(names[type]) + " " + text.toStdString());
}

} // namespace

LogRecorder::LogRecorder()
{
    clear();
    m_previous = qInstallMessageHandler(record);
}

LogRecorder::~LogRecorder()
{
    qInstallMessageHandler(m_previous);
}

std::vector<std::string> LogRecorder::lines() const
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_lines;
}

size_t LogRecorder::count(const std::string& text) const
{
    size_t n = 0;
    for (const auto& line : lines())
        n += line.find(text) != std::string::npos;
    return n;
}

bool LogRecorder::contains(const std::string& text) const
{
    return count(text) > 0;
}

void LogRecorder::clear()
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_lines.clear();
}

SettingsFile::SettingsFile(const std::string& content)
{
    lotvar::setIdentity();
    m_dir.write("Lotvar.conf", content);
    manager::Settings::instance()->setDefaultLocation(QFileInfo(QString::fromStdString(path())));
}

QJsonDocument pythonJson(const std::string& expression)
{
    testsupport::TempDir dir;
    dir.write("expected.py", "import json\nprint(json.dumps(" + expression + "))\n");
    return QJsonDocument::fromJson(
        QByteArray::fromStdString(testsupport::runCommand("/usr/bin/python3 " + dir.file("expected.py"))));
}

void spin(int ms)
{
    waitUntil([] { return false; }, ms);
}

} // namespace lotvartest

namespace lotvartest {

bool privateShm()
{
    static const bool done = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                             && mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64m,mode=1777") == 0;
    return done;
}

} // namespace lotvartest
