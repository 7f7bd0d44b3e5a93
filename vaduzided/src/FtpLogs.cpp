#include "FtpLogs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "Config.h"
#include "FtpClient.h"
#include "Log.h"
#include "MQTT/Schema.h"
#include "Paths.h"
#include "Process.h"
#include "String.h"
#include "Utils.h"

namespace Vaduzided::FtpLogs {

namespace {

void removeFile(const std::string& path)
{
    if (!Utils::deleteFile(path))
        Log::warning("[Vaduzided::FtpLogs] Could not delete '%s'", path.c_str());
}

// A folder of one export's own in the RAM folder: requested uploads run side
// by side, and two of the same window would otherwise write, zip and delete
// the same files. Removed when it goes (its files are removed before).
class ExportFolder {
public:
    explicit ExportFolder(const std::string& parent) : m_path(parent + "/upload-XXXXXX")
    {
        if (!::mkdtemp(m_path.data()))
            m_path.clear();
    }
    ~ExportFolder()
    {
        if (!m_path.empty() && ::rmdir(m_path.c_str()) != 0)
            Log::warning("[Vaduzided::FtpLogs] Could not remove '%s'", m_path.c_str());
    }
    ExportFolder(const ExportFolder&) = delete;
    ExportFolder& operator=(const ExportFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace

std::string fileNamePart(const std::string& unit)
{
    if (unit.empty())
        return "system";
    std::string name = unit;
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '@' ||
                          u == '.' || u == '_' || u == ':' || u == '-';
        if (!kept)
            c = '_';
    }
    return name;
}

bool upload(const std::string& url, const DateTime& since, const DateTime& until, const std::string& unit,
            Journald::LogLevel level, const std::string& file, unsigned boot, const std::function<bool()>& keepGoing)
{
    Log::info("[Vaduzided::FtpLogs] Uploading Logs...");
    // A request names its own address: held to the folder rule of the
    // setting, so the archive lands in the folder it names or nowhere.
    if (const auto fault = ::MQTT::addressFault(url, ::MQTT::ftpFolder())) {
        Log::error("[Vaduzided::FtpLogs] The FTP address is refused (url): %s", fault->c_str());
        return false;
    }
    const std::string text = Journald::logs(since, until, unit, level, file, boot);
    if (text.empty()) {
        Log::warning("[Vaduzided::FtpLogs] journalclt did not return any logs");
        return false;
    }
    const ExportFolder folder(paths().exportFolder);
    if (folder.path().empty()) {
        Log::error("[Vaduzided::FtpLogs] Could not make a folder in '%s' : %s", paths().exportFolder.c_str(),
                   std::strerror(errno));
        return false;
    }
    // The names the server receives: the archive's and, inside it, the log's.
    const std::string name = String::format(
        "%s%s-%d-%s-%s", file.empty() ? "" : "remote-", fileNamePart(unit).c_str(), static_cast<int>(level),
        since.toString("%Y%m%dT%H%M%S").c_str(), until.toString("%Y%m%dT%H%M%S").c_str());
    const std::string extract = folder.path() + "/" + name + ".log";
    const std::string archive = folder.path() + "/" + name + ".zip";

    Log::debug("[Vaduzided::FtpLogs] Writing log file");
    {
        std::ofstream out(extract, std::ios::trunc);
        if (!out) {
            Log::error("[Vaduzided::FtpLogs] Could not open log file '%s'", extract.c_str());
            return false;
        }
        out << text;
    }
    Log::debug("[Vaduzided::FtpLogs] Compressing log file");
    const Process::Result zip = Process::run({"/usr/bin/zip", "--junk-paths", archive, extract});
    removeFile(extract);
    if (!zip.ok()) {
        if (!zip.started)
            Log::error("[Vaduzided::FtpLogs] Could not zip log file '%s' : %s", extract.c_str(),
                       std::strerror(zip.error));
        else
            Log::error("[Vaduzided::FtpLogs] Could not zip log file '%s' : binary exited with %d", extract.c_str(),
                       zip.waitStatus);
        // The archive may be partly written; it must not stay in RAM.
        if (Utils::fileExists(archive))
            removeFile(archive);
        return false;
    }

    Log::debug("[Vaduzided::FtpLogs] Uploading log file");
    bool uploaded = false;
    try {
        FtpClient client;
        client.setKeepGoing(keepGoing);
        client.upload(url, archive, archive);
        uploaded = true;
    } catch (const std::exception& e) {
        Log::error("[Vaduzided::FtpLogs] Could not upload '%s' at '%s' : %s", archive.c_str(),
                   maskUrlPassword(url).c_str(), e.what());
    }
    removeFile(archive);
    if (uploaded)
        Log::info("[Vaduzided::FtpLogs] Uploaded Logs.");
    return uploaded;
}

} // namespace Vaduzided::FtpLogs
