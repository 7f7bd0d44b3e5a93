#pragma once
// Uploads files by FTP over libcurl: the file goes up under a temporary
// ".tmp" name and is renamed on the server when complete. Only ftp:// and
// ftps:// addresses are accepted (also for redirects).
#include <curl/curl.h>
#include <functional>
#include <istream>
#include <string>

namespace Vaduzided {

class FtpClient {
public:
    // libcurl's process-wide set-up; call once before any thread starts.
    static void globalInit();

    // A server that is silent, stalls or trickles ends the transfer with a
    // time-out error instead of holding the uploading thread.
    struct Limits {
        long connectMs = 15000;
        long replySeconds = 30;      // for each FTP reply
        long stallSeconds = 30;      // without a byte moving
        long wholeSeconds = 300;     // the whole transfer, plus the time of
        long slowestBytesPerS = 4096;  // its bytes at this rate
    };

    // Both throw std::runtime_error "could not get CURL handle."
    FtpClient();
    explicit FtpClient(Limits limits);
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Asked at every progress step of a transfer (about once a second even
    // while the server is silent): false cuts it short, as a failure.
    void setKeepGoing(std::function<bool()> keepGoing) { m_keepGoing = std::move(keepGoing); }

    // Throws std::runtime_error on every failure.
    void upload(const std::string& url, const std::string& localPath, const std::string& remotePath);
    void upload(const std::string& url, std::istream& stream, const std::string& remoteName);

    static std::string combinePath(const std::string& base, const std::string& name);
    static std::string getFilenameFromFilepath(const std::string& path);
    static std::string changeFilenameExt(const std::string& name, const std::string& extension);
    static size_t readCallback(char* buffer, size_t size, size_t count, void* stream);
    static size_t writeCallback(char* data, size_t size, size_t count, void* stream);

private:
    static int progressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    std::function<bool()> m_keepGoing;
    Limits m_limits;
    CURL* m_handle = nullptr;
    curl_slist* m_postCommands = nullptr;
};

} // namespace Vaduzided
