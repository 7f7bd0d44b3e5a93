#pragma once
// A board event: an indication of the IO board (or the driver's download
// progress) with its name, its parameters as text and when it was made.
#include "DateTime.h"
#include "api/api_message.h"

#include <string>
#include <vector>

class LPCEvent {
public:
    enum Type {
        UnknownEvent = 0,
        SystemOff = 1,
        IgnitionChanged = 2,
        PowerButtonPressed = 3,
        Overtemperature = 4,
        AudioJackChanged = 5,
        InputChanged = 6,
        DownloadProgress = 7,
    };

    // The name of the driver's own event during a firmware download.
    static constexpr const char* DownloadProgressName = "downloadProgress";

    // An event's name and what its data text holds, one entry a name: every
    // event there is, in the order of their types (the README's table).
    struct Described {
        std::string name;
        std::string data;
    };
    static std::vector<Described> described();

    LPCEvent(int type, std::string name, std::string data);
    virtual ~LPCEvent() = default;

    // The event of an indication; never fails (unknown ones are UnknownEvent).
    static LPCEvent create(const API_Message_t& message);

    int type;
    std::string name;
    std::string data;
    DateTime timestamp;
};
