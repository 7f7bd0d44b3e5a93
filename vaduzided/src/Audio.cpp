#include "Audio.h"

#include <alsa/asoundlib.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <limits>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Helpers.h"
#include "Log.h"
#include "RegularFile.h"

extern char** environ;

namespace Vaduzided {

namespace {

void audioLog(Log::Level level, const std::string& text)
{
    Log::print(level, "[Vaduzided::Audio] " + text);
}

// A path that begins with "-" would be read as an option by the tools.
std::string asOperand(const std::string& path)
{
    return !path.empty() && path[0] == '-' ? "./" + path : path;
}

// Starts argv with the given descriptors as standard input and output
// (-1: inherited); 0 when it could not be started.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, const std::vector<int>& closeInChild)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    for (int fd : closeInChild)
        posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

class AlsaMixer : public Audio::Mixer {
public:
    bool read(const std::string& card, const std::string& channel, long& min, long& max, long& value) override
    {
        return with(card, channel, [&](snd_mixer_elem_t* elem) {
            snd_mixer_selem_get_playback_volume_range(elem, &min, &max);
            return snd_mixer_selem_get_playback_volume(elem, SND_MIXER_SCHN_FRONT_LEFT, &value) == 0;
        });
    }
    bool write(const std::string& card, const std::string& channel, long value) override
    {
        return with(card, channel,
                    [&](snd_mixer_elem_t* elem) { return snd_mixer_selem_set_playback_volume_all(elem, value) == 0; });
    }

private:
    template <typename F>
    bool with(const std::string& card, const std::string& channel, F&& f)
    {
        snd_mixer_t* mixer = nullptr;
        if (snd_mixer_open(&mixer, 0) < 0)
            return false;
        bool ok = false;
        snd_mixer_selem_id_t* sid = nullptr;
        if (snd_mixer_attach(mixer, card.c_str()) == 0 && snd_mixer_selem_register(mixer, nullptr, nullptr) == 0 &&
            snd_mixer_load(mixer) == 0 && snd_mixer_selem_id_malloc(&sid) == 0) {
            snd_mixer_selem_id_set_index(sid, 0);
            snd_mixer_selem_id_set_name(sid, channel.c_str());
            if (snd_mixer_elem_t* elem = snd_mixer_find_selem(mixer, sid))
                ok = f(elem);
            snd_mixer_selem_id_free(sid);
        }
        snd_mixer_close(mixer);
        return ok;
    }
};

} // namespace

std::unique_ptr<Audio::Mixer> Audio::alsaMixer()
{
    return std::make_unique<AlsaMixer>();
}

Audio::Audio(std::unique_ptr<Mixer> mixer) : m_mixer(mixer ? std::move(mixer) : alsaMixer()) {}

Audio::~Audio()
{
    if (microphoneEnabled())
        microphoneDisable();
    for (auto& [alias, device] : devices)
        if (device->player.joinable())
            device->player.join();
}

void Audio::loadAliases(const std::map<std::string, std::pair<std::string, std::string>>& aliases)
{
    for (const auto& [alias, cardAndChannel] : aliases) {
        uint8_t volume = 0;
        if (!volumeGet(cardAndChannel.first, cardAndChannel.second, volume)) {
            audioLog(Log::Warning, "Could not register device '" + cardAndChannel.first + "' with element '" +
                                       cardAndChannel.second + "'");
            continue;
        }
        auto device = std::make_unique<Device>();
        device->card = cardAndChannel.first;
        device->channel = cardAndChannel.second;
        device->volume = volume;
        std::lock_guard guard(m_lock);
        devices[alias] = std::move(device);
    }
}

std::vector<std::string> Audio::getDevices() const
{
    std::lock_guard guard(m_lock);
    std::vector<std::string> aliases;
    for (const auto& entry : devices)
        aliases.push_back(entry.first);
    return aliases;
}

bool Audio::volumeGet(const std::string& card, const std::string& channel, uint8_t& volume)
{
    audioLog(Log::Info, "Getting volume of '" + card + "': '" + channel + "'");
    long min = 0, max = 0, value = 0;
    if (!m_mixer->read(card, channel, min, max, value)) {
        audioLog(Log::Error, "Could not find '" + channel + "' in " + card);
        volume = 0;
        return false;
    }
    // An empty range has no percentage: it reads as 0.
    const long percent = max > min ? std::lround(static_cast<double>(value - min) * 100.0 / static_cast<double>(max - min)) : 0;
    volume = static_cast<uint8_t>(std::clamp(percent, 0L, 100L));
    return true;
}

Audio::Device* Audio::find(const std::string& alias)
{
    const auto it = devices.find(alias);
    if (it == devices.end()) {
        audioLog(Log::Error, "Could not find device '" + alias + "'");
        return nullptr;
    }
    return it->second.get();
}

bool Audio::volumeSet(const std::string& alias, unsigned percent)
{
    std::lock_guard guard(m_lock);
    Device* found = find(alias);
    if (!found)
        return false;
    Device& device = *found;
    percent = std::min(percent, 100u);
    audioLog(Log::Info, "Setting volume of '" + device.card + "': '" + device.channel + "' to " + std::to_string(percent));
    long min = 0, max = 0, value = 0;
    if (!m_mixer->read(device.card, device.channel, min, max, value)) {
        audioLog(Log::Error, "Could not find '" + device.channel + "' in " + device.card);
        return false;
    }
    if (max <= min) {
        audioLog(Log::Error, "Mixer element '" + device.channel + "' of " + device.card + " has no volume range");
        return false;
    }
    const long raw = std::lround(static_cast<double>(percent) * static_cast<double>(max - min) / 100.0 +
                                 static_cast<double>(min));
    if (!m_mixer->write(device.card, device.channel, raw))
        return false;
    device.volume = static_cast<uint8_t>(percent);
    return true;
}

bool Audio::play(const std::string& file, const std::string& card)
{
    const bool wav = Helpers::endsWith(file, ".wav");
    audioLog(Log::Info, std::string("Calling '") + (wav ? "aplay" : "ffmpeg+aplay") + "' on '" + card + "'");
    int status = 0;
    if (wav) {
        const pid_t pid = spawn({"aplay", "-D", card, asOperand(file)}, -1, -1, {});
        if (pid == 0) {
            audioLog(Log::Warning, "System call failed");
            return false;
        }
        status = waitFor(pid);
    } else {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            audioLog(Log::Warning, "System call failed");
            return false;
        }
        const pid_t decoder =
            spawn({"ffmpeg", "-loglevel", "quiet", "-i", asOperand(file), "-f", "wav", "-"}, -1, fds[1], {});
        const pid_t player = decoder ? spawn({"aplay", "-q", "-D", card, "-"}, fds[0], -1, {}) : 0;
        close(fds[0]);
        close(fds[1]);
        if (decoder)
            waitFor(decoder);
        if (player == 0) {
            audioLog(Log::Warning, "System call failed");
            return false;
        }
        status = waitFor(player);
    }
    audioLog(Log::Debug, "System call ended");
    if (status != 0) {
        audioLog(Log::Warning, "aplay call failed with: " + std::to_string(status));
        return false;
    }
    return true;
}

bool Audio::play(const std::string& file, const std::string& alias, std::function<void(const std::string&)> ended,
                 const std::string& id)
{
    std::unique_lock guard(m_lock);
    Device* found = find(alias);
    if (!found)
        return false;
    Device& device = *found;
    if (!device.available) {
        audioLog(Log::Error, "Device is busy");
        return false;
    }
    // A regular file, or a FIFO that streams the sound (aplay reads it on the
    // device's own thread, so it holds that device, shown busy, never the
    // service); anything else is refused naming the file and why.
    struct stat st {};
    const bool stream = ::stat(file.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    if (const RegularFile::Contents place = RegularFile::check(file, std::numeric_limits<size_t>::max());
        !place && !stream) {
        audioLog(Log::Error, "Not played: " + place.problem);
        return false;
    }
    // The last playback has ended (the device is available); its thread may
    // still be in its callback, which reads the status: join it unlocked.
    std::thread previous = std::move(device.player);
    // Busy from now on, so that a second request right after is refused.
    device.available = false;
    device.playingId = id;
    device.player = std::thread([this, file, &device, ended = std::move(ended), id] {
        const bool played = play(file, device.card);
        {
            std::lock_guard done(m_lock);
            device.playingId.clear();
            device.available = true;
        }
        if (played && ended)
            ended(id);
    });
    guard.unlock();
    if (previous.joinable())
        previous.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return true;
}

bool Audio::microphoneEnable(const std::string& capture, const std::string& playback)
{
    std::lock_guard guard(m_lock);
    if (microphone) {
        audioLog(Log::Error, "Microphone is already enabled");
        return false;
    }
    const auto in = devices.find(capture);
    if (in == devices.end()) {
        audioLog(Log::Error, "Could not find capture device '" + capture + "'");
        return false;
    }
    const auto out = devices.find(playback);
    if (out == devices.end()) {
        audioLog(Log::Error, "Could not find playback device '" + playback + "'");
        return false;
    }
    audioLog(Log::Info, "Enabling microphone (capture=" + capture + ", playback=" + playback + ")");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        audioLog(Log::Error, std::string("Could not create pipe : ") + std::strerror(errno));
        return false;
    }
    auto record = std::make_unique<Microphone>();
    record->capture = capture;
    record->playback = playback;
    audioLog(Log::Info, "Spawning arecord...");
    record->arecordPid = spawn({"arecord", "-D", in->second->card, "-f", "S16_LE", "-c", "1", "-r", "16000",
                                "--buffer-size", "1024", "-"},
                               -1, fds[1], {});
    if (record->arecordPid == 0)
        audioLog(Log::Error, "fork for arecord failed");
    else {
        audioLog(Log::Info, "Spawning aplay...");
        record->aplayPid = spawn({"aplay", "-D", out->second->card, "-c", "1", "-r", "16000", "--buffer-size",
                                  "1024", "-"},
                                 fds[0], -1, {});
        if (record->aplayPid == 0) {
            audioLog(Log::Error, "fork for aplay failed");
            stopPid(record->arecordPid);
        }
    }
    close(fds[0]);
    close(fds[1]);
    if (record->arecordPid == 0 || record->aplayPid == 0)
        return false;
    in->second->available = false;
    out->second->available = false;
    microphone = std::move(record);
    return true;
}

bool Audio::microphoneDisable()
{
    std::lock_guard guard(m_lock);
    if (!microphone) {
        audioLog(Log::Error, "Microphone is not enabled");
        return false;
    }
    audioLog(Log::Info, "Disabling microphone");
    stopPid(microphone->aplayPid);
    const bool ok = stopPid(microphone->arecordPid);
    for (const std::string& alias : {microphone->capture, microphone->playback})
        devices.at(alias)->available = true;
    microphone.reset();
    return ok;
}

bool Audio::microphoneEnabled() const
{
    std::lock_guard guard(m_lock);
    return microphone != nullptr;
}

std::pair<pid_t, pid_t> Audio::microphonePids() const
{
    std::lock_guard guard(m_lock);
    return microphone ? std::make_pair(microphone->arecordPid, microphone->aplayPid) : std::make_pair(0, 0);
}

bool Audio::stopPid(pid_t pid)
{
    if (pid == 0)
        return true;
    if (kill(pid, SIGTERM) != 0 && errno == ESRCH)
        return true;
    timespec left{0, 100000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped < 0) {
        audioLog(Log::Error, "Could not check if " + std::to_string(pid) + " exited: " + std::strerror(errno));
        return false;
    }
    if (reaped == pid)
        return true;
    if (kill(pid, SIGKILL) != 0 && errno == ESRCH)
        return true;
    waitFor(pid);
    return true;
}

nlohmann::json Audio::audioToJson() const
{
    std::lock_guard guard(m_lock);
    nlohmann::json status;
    for (const auto& [alias, device] : devices)
        status[alias] = {{"busy", !device->available}, {"volume", device->volume}};
    return status;
}

nlohmann::json Audio::microphoneToJson() const
{
    std::lock_guard guard(m_lock);
    return {{"active", microphone != nullptr},
            {"capture", microphone ? nlohmann::json(microphone->capture) : nlohmann::json()},
            {"playback", microphone ? nlohmann::json(microphone->playback) : nlohmann::json()}};
}

} // namespace Vaduzided
