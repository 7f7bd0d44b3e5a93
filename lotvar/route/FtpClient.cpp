#include "FtpClient.h"

#include <fstream>
#include <memory>
#include <stdexcept>

FtpClient::FtpClient() : FtpClient(Limits{}) {}

FtpClient::FtpClient(Limits limits) : mLimits(limits)
{
    curl_global_init(CURL_GLOBAL_ALL);
    mCurl = curl_easy_init();
    if (!mCurl)
        throw std::runtime_error("could not get CURL handle.");
}

FtpClient::~FtpClient()
{
    cleanPostQuote();
    curl_easy_cleanup(mCurl);
}

void FtpClient::upload(const std::string& url, const std::string& localPath, const std::string& remotePath)
{
    std::ifstream in(localPath, std::ios::binary);
    if (!in)
        throw std::runtime_error("Could not open file " + localPath);
    std::string finalName = getFilenameFromFilepath(remotePath);
    if (finalName.empty())
        finalName = getFilenameFromFilepath(localPath);
    const std::string tempName = changeFilenameExt(finalName, ".tmp");
    addPostQuote("RNFR " + tempName);
    addPostQuote("RNTO " + finalName);
    try {
        upload(url, in, tempName);
    } catch (const std::exception& e) {
        cleanPostQuote();
        throw std::runtime_error(e.what());
    }
    cleanPostQuote();
}

void FtpClient::upload(const std::string& url, std::istream& in, const std::string& name)
{
    // The name becomes one path segment of the URL: "#", "?", "%" and blanks
    // must not change where the file goes.
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(mCurl, name.c_str(), static_cast<int>(name.size())), &curl_free);
    if (!escaped)
        throw std::runtime_error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    const std::string target = combinePath(url, escaped.get());

    in.seekg(0, std::ios::end);
    const curl_off_t size = static_cast<curl_off_t>(in.tellg());
    in.seekg(0, std::ios::beg);

    curl_easy_setopt(mCurl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(mCurl, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
    // The URL is a setting: libcurl's other protocols (file:// among them)
    // would write wherever it points.
    curl_easy_setopt(mCurl, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(mCurl, CURLOPT_REDIR_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(mCurl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(mCurl, CURLOPT_READFUNCTION, &FtpClient::readCallback);
    curl_easy_setopt(mCurl, CURLOPT_READDATA, &in);
    curl_easy_setopt(mCurl, CURLOPT_WRITEFUNCTION, &FtpClient::writeCallback);
    curl_easy_setopt(mCurl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(mCurl, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(mCurl, CURLOPT_POSTQUOTE, mPostQuote);
    curl_easy_setopt(mCurl, CURLOPT_CONNECTTIMEOUT_MS, mLimits.connectMs);
    curl_easy_setopt(mCurl, CURLOPT_SERVER_RESPONSE_TIMEOUT, mLimits.replySeconds);
    curl_easy_setopt(mCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(mCurl, CURLOPT_LOW_SPEED_TIME, mLimits.stallSeconds);

    const CURLcode result = curl_easy_perform(mCurl);
    if (result != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(result));
}

std::string FtpClient::combinePath(const std::string& base, const std::string& tail)
{
    std::string out = base;
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += (!tail.empty() && tail.front() == '/') ? tail.substr(1) : tail;
    return out;
}

std::string FtpClient::getFilenameFromFilepath(const std::string& path)
{
    const size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string FtpClient::changeFilenameExt(const std::string& name, const std::string& ext)
{
    const size_t dot = name.rfind('.');
    return (dot == std::string::npos ? name : name.substr(0, dot)) + ext;
}

void FtpClient::addPostQuote(const std::string& command)
{
    mPostQuote = curl_slist_append(mPostQuote, command.c_str());
}

void FtpClient::cleanPostQuote()
{
    if (!mPostQuote)
        return;
    curl_slist_free_all(mPostQuote);
    mPostQuote = nullptr;
}

size_t FtpClient::readCallback(char* buffer, size_t size, size_t count, void* user)
{
    const size_t n = size * count;
    if (n == 0)
        return 0;
    auto* in = static_cast<std::istream*>(user);
    in->read(buffer, static_cast<std::streamsize>(n));
    return static_cast<size_t>(in->gcount());
}

size_t FtpClient::writeCallback(char* buffer, size_t size, size_t count, void* user)
{
    const size_t n = size * count;
    if (n != 0 && user)
        static_cast<std::ostream*>(user)->write(buffer, static_cast<std::streamsize>(n));
    return n;
}
