// Rivane's MQTT payloads: every builder's bytes against Python's compact,
// sorted JSON dump of the same value, and the messages' topics and flags.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "MQTT/Payload.h"
#include "MQTT/Schema.h"
#include "MQTTMessage.h"
#include "Mosquitto.h"
#include "TempDir.h"

namespace {

using IPC::MQTT::Message;
using json = nlohmann::json;

// Python's reading of the payload written back as Rivane must write it.
std::string pythonDump(const std::string& payload)
{
    testsupport::TempDir dir;
    dir.write("in.json", payload);
    const std::string command = "/usr/bin/python3 -c 'import json,sys; "
                                "v=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
                                "sys.stdout.buffer.write(json.dumps(v,sort_keys=True,separators=(\",\",\":\"),"
                                "ensure_ascii=False).encode(\"utf-8\"))' " +
                                dir.file("in.json");
    return testsupport::runCommand(command);
}

void expectCanonical(const Message& message)
{
    EXPECT_EQ(message.payload, pythonDump(message.payload)) << message.topic;
    EXPECT_EQ(message.qos, 0);
}

std::shared_ptr<RFID::Card> card(const VariantMap& data)
{
    return std::make_shared<RFID::Card>(256, "04A21F3C5D6E80", "UlvoDESv3", data);
}

TEST(MQTTPayload, EveryBuilderWritesPythonsCompactSortedDump)
{
    RFID::Info info;
    info.setPath("/dev/rfid");
    info.setManufacturer("Dirareve Ravuduzovizu");
    info.setModel("V21ez");
    info.setFirmware("1.0.7");
    info.setType("Z2151");
    info.setDeviceUID("00A1");
    VariantMap data;
    data.set("purse/balance", 1250);
    data.set("holder/name", std::string("Γιώργος \"Ο\" Ζ/\\"));
    RFID::Manager::Status status;
    status.state = RFID::Manager::State::Error;
    status.error = RFID::Error(RFID::Error::DeviceIOError, "Line silent");
    status.slots = {true, false, false, false};
    RFID::SAM::Info sam;
    sam.uid = "04D2";
    sam.atr = "3B DF";

    const std::vector<Message> messages = {
        IPC::MQTT::makeInfoMessage(info),
        IPC::MQTT::makeStatusMessage(status),
        IPC::MQTT::makeCardMessage("card/readResp", card(data), RFID::Error()),
        IPC::MQTT::makeCardMessage("card/autoread", card(data), RFID::Error(RFID::Error::CardReadWriteError)),
        IPC::MQTT::makeSamMessage("sam/found", sam),
        IPC::MQTT::makeErrorMessage("enable", -1, "x"),
        IPC::MQTT::makeRPCResponseOK("card/read", "abc", IPC::MQTT::cardToJson(card(data))),
        IPC::MQTT::makeRPCResponseError("card/read", "abc", RFID::Error(RFID::Error::DeviceRFNotEnabled)),
        IPC::MQTT::makeProgressMessage(37, 1, 5),
        IPC::MQTT::makeConfigMessage(json{{"base", "ulvo/rfid"}, {"password", "s3cret"}, {"url", "x"}}),
    };
    for (const Message& message : messages)
        expectCanonical(message);
    // Retained: info, status and configuration only.
    for (const Message& message : messages)
        EXPECT_EQ(message.retained, message.topic == "info" || message.topic == "status" || message.topic == "config")
            << message.topic;

    EXPECT_EQ(messages[0].payload,
              R"({"device":{"firmware":"1.0.7","manufacturer":"Dirareve Ravuduzovizu","model":"V21ez",)"
              R"("path":"/dev/rfid","type":"Z2151","uid":"00A1"},"service":{"type":"rfid","version":"1.2.10"}})");
    EXPECT_EQ(messages[1].payload,
              R"({"device":{"error":{"code":100,"what":"Line silent"},"sams":[],"slots":[true,false,false,false],)"
              R"("state":5},"service":true})");
    EXPECT_EQ(messages[3].payload.find(R"({"data":)"), 0u);
    EXPECT_NE(messages[3].payload.find(R"("error":{"code":202,"what":")"), std::string::npos);
    EXPECT_EQ(messages[5].payload, R"({"code":-1,"command":"enable","what":"x"})");
    EXPECT_EQ(messages[7].topic, "card/read/response/abc");
    EXPECT_EQ(messages[7].payload,
              R"({"completed":false,"error":{"code":102,"command":"card/read","what":"Device RF not enabled"}})");
    EXPECT_EQ(messages[8].payload, R"({"eta":"01:05","percent":37})");
    EXPECT_EQ(messages[9].payload, R"({"base":"ulvo/rfid","password":"********","url":"x"})");
}

TEST(MQTTPayload, SmallShapes)
{
    RFID::Manager::Status idle;
    idle.state = RFID::Manager::State::Idle;
    EXPECT_EQ(IPC::MQTT::makeStatusMessage(idle).payload,
              R"({"device":{"error":null,"sams":[],"slots":[],"state":1},"service":true})");

    const Message ok = IPC::MQTT::makeRPCResponseOK("disable", "17", nullptr);
    EXPECT_EQ(ok.topic, "disable/response/17");
    EXPECT_EQ(ok.payload, R"({"completed":true,"data":null})");

    // Without data the card message leaves "data" out; the card value keeps it.
    const auto empty = card(VariantMap());
    EXPECT_EQ(IPC::MQTT::makeCardMessage("card/written", empty, RFID::Error()).payload,
              R"({"template":"UlvoDESv3","type":256,"uid":"04A21F3C5D6E80"})");
    EXPECT_EQ(IPC::MQTT::cardToJson(empty).dump(),
              R"({"data":{},"template":"UlvoDESv3","type":256,"uid":"04A21F3C5D6E80"})");

    const auto tag = NFC::Tag::make(nullptr, NFC::Tag::ISO14443_4, {0x04, 0xA2, 0x1F}, {});
    EXPECT_EQ(IPC::MQTT::makeNFCTagMessage("card/found", tag).payload, R"({"type":1,"uid":"04A21F"})");

    EXPECT_EQ(IPC::MQTT::makeConfigMessage(json{{"password", ""}}).payload, R"({"password":""})");
    const IPC::MQTT::JsonBounds bounds{3, 16, "data"};
    EXPECT_TRUE(IPC::MQTT::parseJson("", bounds).is_null());
    EXPECT_THROW(IPC::MQTT::parseJson("{", bounds), ::MQTT::PayloadError);
}

TEST(MQTTPayload, TheLogNeverShowsPasswordsOrKeys)
{
    const std::string shown = ::MQTT::loggablePayload(
        R"({"base":"b","password":"s3cret","slot":0,"key":{"position":2,"data":"7F3A"},"args":{"key":{"data":"AB"}}})");
    EXPECT_EQ(shown.find("s3cret"), std::string::npos);
    EXPECT_EQ(shown.find("7F3A"), std::string::npos);
    EXPECT_EQ(shown.find("\"AB\""), std::string::npos);
    EXPECT_NE(shown.find(R"("position":2)"), std::string::npos);
    // Anything else is shown as it came, compact.
    EXPECT_EQ(::MQTT::loggablePayload(R"({ "slot": 0 })"), R"({"slot":0})");
    // What is not JSON is never quoted: it may be a mistyped secret.
    EXPECT_EQ(::MQTT::loggablePayload(R"({"password":"s3cret)"), "(19 bytes, not JSON)");
}

} // namespace
