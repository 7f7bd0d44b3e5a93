#pragma once
// One upload to an FTP directory over libcurl: the data goes up under a
// temporary name and the server renames it to its final name only after the
// whole transfer succeeded. Used once per upload; errors are thrown as
// std::runtime_error with the text to log.
#include <cstddef>
#include <istream>
#include <string>

#include <curl/curl.h>

class FtpClient {
public:
    // A server that is silent, stalls or trickles ends the transfer with a
    // time-out error instead of holding the clean-up.
    struct Limits {
        long connectMs = 15000;
        long replySeconds = 30;  // for each FTP reply
        long stallSeconds = 30;  // without a byte moving
    };

    FtpClient();
    explicit FtpClient(Limits limits);
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Sends localPath into the directory url under the file name of
    // remotePath (the local name when that is empty).
    void upload(const std::string& url, const std::string& localPath, const std::string& remotePath);
    // One transfer of the stream to url/name.
    void upload(const std::string& url, std::istream& in, const std::string& name);

    static std::string combinePath(const std::string& base, const std::string& tail);
    static std::string getFilenameFromFilepath(const std::string& path);
    static std::string changeFilenameExt(const std::string& name, const std::string& ext);

    void addPostQuote(const std::string& command);
    void cleanPostQuote();

    static size_t readCallback(char* buffer, size_t size, size_t count, void* user);
    static size_t writeCallback(char* buffer, size_t size, size_t count, void* user);

private:
    Limits mLimits;
    CURL* mCurl = nullptr;
    curl_slist* mPostQuote = nullptr;
};
