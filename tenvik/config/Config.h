#pragma once
// The service's one configuration file: each top-level member belongs to one
// observer. Read once at start, handed to the observers, and the merged
// document written back; later whole documents arrive over MQTT.
//
// The file is replaced atomically (temporary file, fsync, rename) with mode
// 0600, since it holds the broker password. A file that cannot be used is
// kept as "<file>.bak" before the defaults replace it.
#include "AtomicFile.h"
#include "Logger.h"
#include "MQTT/FileSections.h"
#include "MQTT/Schema.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace ulvo::Config {

class Observer {
public:
    virtual ~Observer() = default;
    // Takes the observer's own section from the whole document, if present.
    virtual void onConfigSet(const nlohmann::json& document) = 0;
    // {"<key>": section}.
    virtual nlohmann::json onConfigGet() const = 0;
};

class Config : public Logger {
public:
    explicit Config(const std::string& path);

    void observerAttach(const std::shared_ptr<Observer>& observer);
    // The table the file is read through (the sections' whole one), set
    // before update(): each value it refuses gives way to the one in force,
    // named in a warning. Until then every top-level member is taken.
    void setTable(const MQTT::Schema& table) { m_table = &table; }
    void update();
    nlohmann::json configGet();
    // Hands the document to the observers and writes the file; when the
    // file cannot be written the observers get the settings back that were
    // in force, and the failure says why. null or {} writes the file again.
    // A section an observer cannot put in force (it throws) undoes the set
    // for every observer, leaves the file as it was and throws on.
    AtomicFile::Result configSet(const nlohmann::json& document);
    // Settings put back by an undo: handed to the observers, in force at
    // once, then written to the file when save says so. A write that fails
    // changes nothing in force; the failure says why.
    AtomicFile::Result putBack(const nlohmann::json& document, bool save);
    bool fileRead();
    AtomicFile::Result fileWrite() const;

    const std::string& path() const { return m_path; }

private:
    void apply(const nlohmann::json& document);
    void keepBackup() const;
    // The settings in force, with the file's own sections that set does not
    // name, written to the file.
    AtomicFile::Result write(const nlohmann::json& set) const;

    // Gets and sets may come from several threads (the broker's lanes, the
    // TCP service): one at a time, so that a get never reads the document a
    // set is changing. Recursive: a set reads the settings back.
    mutable std::recursive_mutex m_lock;
    std::set<std::shared_ptr<Observer>> m_observers;
    std::string m_path;
    const MQTT::Schema* m_table = nullptr;
    nlohmann::json m_document;
    // The file's broker settings while the kept ones are in force only.
    MQTT::FileSections m_fileSections;
};

} // namespace ulvo::Config
