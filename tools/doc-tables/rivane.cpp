#include "CardReaderFactory.h"
#include "Config.h"
#include "MQTT/Schema.h"
#include "MQTTConfig.h"
#include "RFIDConfig.h"
#include "ReadDefaults.h"
#include "Rules.h"
#include "TCPConfig.h"

// Every section has its defaults in its default-made settings; the card
// reader's optional keys have theirs in their readers. The card data of each
// layout is the document "card/data:<layout>".
nlohmann::json doctables::rivane()
{
    nlohmann::json documents = nlohmann::json::object();
    for (const auto& [layout, fields] : RFID::CardReaderFactory::builtInFields())
        documents["card/data:" + layout] = membersJson(fields->members());
    const RFID::Config rfid;
    nlohmann::json rfidDefaults = rfid.toJson();
    rfidDefaults["rebootWaitMsec"] = rfid.rebootWaitMsec();
    rfidDefaults["samCommandsEnabled"] = rfid.samCommandsEnabled();
    rfidDefaults["samFilePath"] = rfid.samFilePath();
    return {{"rules", rulesJson(Config::fileTable().rules())},
            {"defaults",
             {{"mqtt", IPC::MQTT::Config().toJson()}, {"tcp", IPC::TCP::Config().toJson()}, {"rfid", rfidDefaults}}},
            {"documents", documents},
            {"request defaults", IPC::MQTT::readDefaults()}};
}
