#include "FtpClient.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <mutex>
#include <ostream>
#include <stdexcept>

namespace Vaduzided {

void FtpClient::globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

FtpClient::FtpClient() : FtpClient(Limits()) {}

FtpClient::FtpClient(Limits limits) : m_limits(limits)
{
    globalInit();
    m_handle = curl_easy_init();
    if (!m_handle)
        throw std::runtime_error("could not get CURL handle.");
}

FtpClient::~FtpClient()
{
    if (m_postCommands)
        curl_slist_free_all(m_postCommands);
    curl_easy_cleanup(m_handle);
}

std::string FtpClient::combinePath(const std::string& base, const std::string& name)
{
    std::string result = base;
    if (!base.empty() && base.back() != '/')
        result += '/';
    result += (!name.empty() && name.front() == '/') ? name.substr(1) : name;
    return result;
}

std::string FtpClient::getFilenameFromFilepath(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FtpClient::changeFilenameExt(const std::string& name, const std::string& extension)
{
    const size_t dot = name.rfind('.');
    return (dot == std::string::npos ? name : name.substr(0, dot)) + extension;
}

size_t FtpClient::readCallback(char* buffer, size_t size, size_t count, void* stream)
{
    const size_t wanted = size * count;
    if (wanted == 0 || !stream)
        return wanted;
    auto* in = static_cast<std::istream*>(stream);
    in->read(buffer, static_cast<std::streamsize>(wanted));
    return static_cast<size_t>(in->gcount());
}

size_t FtpClient::writeCallback(char* data, size_t size, size_t count, void* stream)
{
    if (stream)
        static_cast<std::ostream*>(stream)->write(data, static_cast<std::streamsize>(size * count));
    return size * count;
}

int FtpClient::progressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto& keepGoing = static_cast<FtpClient*>(self)->m_keepGoing;
    return keepGoing && !keepGoing() ? 1 : 0;
}

void FtpClient::upload(const std::string& url, const std::string& localPath, const std::string& remotePath)
{
    std::ifstream file(localPath, std::ios::binary);
    if (!file)
        throw std::runtime_error("Could not open file " + localPath);
    std::string remoteName = getFilenameFromFilepath(remotePath);
    if (remoteName.empty())
        remoteName = getFilenameFromFilepath(localPath);
    const std::string tmpName = changeFilenameExt(remoteName, ".tmp");
    m_postCommands = curl_slist_append(m_postCommands, ("RNFR " + tmpName).c_str());
    m_postCommands = curl_slist_append(m_postCommands, ("RNTO " + remoteName).c_str());
    std::string failure;
    try {
        upload(url, file, tmpName);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    curl_slist_free_all(m_postCommands);
    m_postCommands = nullptr;
    if (!failure.empty())
        throw std::runtime_error(failure);
}

void FtpClient::upload(const std::string& url, std::istream& stream, const std::string& remoteName)
{
    const std::string full = combinePath(url, remoteName);
    stream.seekg(0, std::ios::end);
    const curl_off_t size = static_cast<curl_off_t>(stream.tellg());
    stream.seekg(0, std::ios::beg);

    curl_easy_setopt(m_handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(m_handle, CURLOPT_FTP_CREATE_MISSING_DIRS, 1L);
    curl_easy_setopt(m_handle, CURLOPT_URL, full.c_str());
    // Only FTP: an address from a request or the settings must not write
    // local files (file://) or reach other services, also by redirect.
    curl_easy_setopt(m_handle, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(m_handle, CURLOPT_REDIR_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(m_handle, CURLOPT_READFUNCTION, &FtpClient::readCallback);
    curl_easy_setopt(m_handle, CURLOPT_READDATA, &stream);
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &FtpClient::writeCallback);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(m_handle, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(m_handle, CURLOPT_POSTQUOTE, m_postCommands);
    curl_easy_setopt(m_handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFOFUNCTION, &FtpClient::progressCallback);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT_MS, m_limits.connectMs);
    curl_easy_setopt(m_handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, m_limits.replySeconds);
    curl_easy_setopt(m_handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(m_handle, CURLOPT_LOW_SPEED_TIME, m_limits.stallSeconds);
    const curl_off_t rate = std::max<curl_off_t>(m_limits.slowestBytesPerS, 1);
    const curl_off_t whole = m_limits.wholeSeconds + std::max<curl_off_t>(size, 0) / rate;
    curl_easy_setopt(m_handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<curl_off_t>(whole, LONG_MAX / 1000) * 1000));
    const CURLcode code = curl_easy_perform(m_handle);
    if (code == CURLE_ABORTED_BY_CALLBACK)
        throw std::runtime_error("cut short: the service is stopping");
    if (code != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(code));
}

} // namespace Vaduzided
