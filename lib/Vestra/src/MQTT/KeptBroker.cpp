#include "MQTT/KeptBroker.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace MQTT::KeptBroker {

namespace {

// Far more than a broker block takes.
constexpr size_t MaxBytes = 4096;

std::string failed(const char* step, const std::string& path)
{
    return std::string(step) + " '" + path + "': " + std::strerror(errno);
}

} // namespace

std::optional<nlohmann::json> read(const std::string& path, const Schema& table)
{
    SettingsFile file = readSettingsFile(path, table);
    if (file.state != SettingsFile::State::Read || !file.refused.empty() || file.settings.dump().size() > MaxBytes)
        return std::nullopt;
    const auto url = file.settings.find("url");
    if (url == file.settings.end() || !url->is_string() || url->get<std::string>().empty())
        return std::nullopt;
    return std::move(file.settings);
}

std::string write(const std::string& path, const nlohmann::json& settings)
{
    const std::string text = settings.dump();
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return failed("Cannot create", temporary);
    // An older file of another mode: owner-only before the password goes in.
    bool done = ::fchmod(fd, 0600) == 0;
    for (size_t written = 0; done && written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        done = n > 0;
        written += done ? static_cast<size_t>(n) : 0;
    }
    done = done && ::fsync(fd) == 0;
    std::string why = done ? std::string() : failed("Cannot write", temporary);
    if (::close(fd) != 0 && why.empty())
        why = failed("Cannot write", temporary);
    if (why.empty() && ::rename(temporary.c_str(), path.c_str()) != 0)
        why = failed("Cannot rename", temporary);
    if (!why.empty())
        ::unlink(temporary.c_str());
    return why;
}

} // namespace MQTT::KeptBroker
