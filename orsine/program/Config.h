#pragma once
// Orsine's settings: the serial line on which the card manager's commands
// arrive. Loaded from a JSON file, completed with the defaults and written
// back at every start; the accessors read the store each time.
#include <string>

#include "Log.h"
#include "Settings.h"
#include "VariantMap.h"

class Config {
public:
    static constexpr const char* DEFAULT_FILE = "orsine.json";

    // Loads the file (a missing one is created with the defaults); each
    // value of the wrong kind or range gives way to its default, named in a
    // warning. A file that is not a JSON object throws and stays as it was.
    explicit Config(const std::string& path);

    std::string device() const;
    int baud() const;
    int flowctrl() const;
    bool save() const;
    static VariantMap defaults();

    SettingStore& store() { return m_store; }
    const std::string& path() const { return m_path; }

    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::string m_path;
    SettingStore m_store;
};
