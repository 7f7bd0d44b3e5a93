#pragma once
// Sound outputs and inputs known by alias: volumes through a mixer, file
// playback on a thread per device, and a microphone routed to an output by an
// arecord | aplay pair. Tools are started by fork and exec, never by a shell.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace Vaduzided {

class Audio {
public:
    // Access to one simple mixer element (index 0) of a card; ALSA by
    // default, a fake in tests.
    class Mixer {
    public:
        virtual ~Mixer() = default;
        // The playback range and the front-left value; false when the element
        // cannot be found.
        virtual bool read(const std::string& card, const std::string& channel, long& min, long& max, long& value) = 0;
        virtual bool write(const std::string& card, const std::string& channel, long value) = 0;
    };
    static std::unique_ptr<Mixer> alsaMixer();

    struct Device {
        std::string card;
        std::string channel;
        std::thread player;
        std::atomic<bool> available = true;
        uint8_t volume = 0;
        std::string playingId;  // guarded by Audio's lock
    };

    explicit Audio(std::unique_ptr<Mixer> mixer = nullptr);
    ~Audio();
    Audio(const Audio&) = delete;
    Audio& operator=(const Audio&) = delete;

    void loadAliases(const std::map<std::string, std::pair<std::string, std::string>>& aliases);
    std::vector<std::string> getDevices() const;
    bool volumeGet(const std::string& card, const std::string& channel, uint8_t& volume);
    // The percent is limited to 0-100.
    bool volumeSet(const std::string& alias, unsigned percent);

    // Plays one file on the card and waits for the end; false when the tool
    // fails.
    static bool play(const std::string& file, const std::string& card);
    // Starts the playback on the alias's own thread; `ended` is called there
    // with the id after a successful playback.
    bool play(const std::string& file, const std::string& alias, std::function<void(const std::string&)> ended,
              const std::string& id);

    bool microphoneEnable(const std::string& capture, const std::string& playback);
    bool microphoneDisable();
    bool microphoneEnabled() const;
    // The microphone's two processes (0 when off).
    std::pair<pid_t, pid_t> microphonePids() const;
    static bool stopPid(pid_t pid);

    nlohmann::json audioToJson() const;
    nlohmann::json microphoneToJson() const;

private:
    struct Microphone {
        std::string capture;
        std::string playback;
        pid_t arecordPid = 0;
        pid_t aplayPid = 0;
    };

    // The registered device, or null after an error line; call locked.
    Device* find(const std::string& alias);

    std::unique_ptr<Mixer> m_mixer;
    mutable std::mutex m_lock;
    std::map<std::string, std::unique_ptr<Device>> devices;
    std::unique_ptr<Microphone> microphone;
};

} // namespace Vaduzided
