#include "MQTT/KeptBroker.h"

#include "MQTT/Login.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace MQTT::KeptBroker {

namespace {

std::string failed(const char* step, const std::string& path)
{
    return std::string(step) + " '" + path + "': " + std::strerror(errno);
}

std::string textOf(const nlohmann::json& settings, const std::string& key)
{
    const auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::optional<nlohmann::json> read(const std::string& path, const Block& block)
{
    SettingsFile file = readSettingsFile(path, block.table);
    if (file.state != SettingsFile::State::Read || !file.refused.empty() || file.settings.dump().size() > MaxBytes)
        return std::nullopt;
    // As a set of the block: every member known (the file's reading keeps
    // unknown ones), the address and the login usable.
    if (block.table.check(file.settings))
        return std::nullopt;
    for (const std::string& key : block.required)
        if (!file.settings.contains(key))
            return std::nullopt;
    const Login login{textOf(file.settings, block.address), textOf(file.settings, block.user),
                      textOf(file.settings, block.password)};
    if (loginFault(login))
        return std::nullopt;
    return std::move(file.settings);
}

std::string write(const std::string& path, const nlohmann::json& settings)
{
    const std::string text = settings.dump();
    const std::string temporary = path + ".new";
    // A file of its own: whatever a former write left there, a link above
    // all, goes first, and the new one is made afresh.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        return failed("Cannot remove", temporary);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return failed("Cannot create", temporary);
    // Owner-only whatever the umask, before the password goes in.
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
