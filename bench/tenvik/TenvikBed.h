#pragma once
// Tenvik's board manager and MQTT tree in this process, on a simulated board
// over a pty that answers at once: what the in-process benchmarks measure.
#include "board/Manager.h"
#include "lpc/LpcBoard.h"
#include "mqtt/BoardMqttAdaptor.h"

#include "Log.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "ToolStubs.h"

#include <memory>
#include <string>

namespace bench {

struct TenvikBed {
    explicit TenvikBed(const char* logName)
    {
        Log::open(logName, false, false);
        Log::setLevel(Log::Error);
    }
    ~TenvikBed() { manager->stop(); }
    TenvikBed(const TenvikBed&) = delete;
    TenvikBed& operator=(const TenvikBed&) = delete;

    // A get of a tree node, as the broker would ask it.
    std::string get(const std::string& path) { return client->handleLambdaTreeRpcGet(path, path + "/get", "", "1"); }

    testsupport::ToolStubs stubs;
    testsupport::TempDir dir;
    testsupport::PtyPair line;
    sim::LpcBoard board{line};
    std::shared_ptr<ulvo::Board::Manager> manager =
        std::make_shared<ulvo::Board::Manager>(line.slavePath(), dir.path());
    std::shared_ptr<MQTT::Client> client =
        std::make_shared<MQTT::Client>("ulvo/tenvik", "MQTT", MQTT::Client::Flavour::Board);
    std::shared_ptr<ulvo::Board::MqttAdaptor> adaptor = std::make_shared<ulvo::Board::MqttAdaptor>(manager, client);
};

} // namespace bench
