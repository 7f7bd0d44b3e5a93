// Rivane's TCP card protocol service against the card engine over the
// simulated reader with UlvoDESv1 and UlvoDESv3 cards: raw frames from a
// TCPClient, socat and Python, checked byte for byte.
#include <gtest/gtest.h>

#include "FreePort.h"
#include "LogCapture.h"
#include "Mosquitto.h"
#include "String.h"
#include "TCPProtocol.h"
#include "TCPService.h"
#include "desfire/DESFireCard.h"
#include "engine_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;
const Bytes Uid{0x04, 0x52, 0x63, 0x7A, 0x8B, 0x2C, 0x80};
const Bytes Ack{0x03, 0xD0, 0x04, 0xFF, 0x29};
const Bytes Nack{0x03, 0xD1, 0x04, 0xFF, 0x28};
constexpr uint32_t V1App = 0x000003;

// A host frame with its checksum, worked out here on its own.
Bytes hostFrame(uint8_t op, const Bytes& data = {}, uint8_t dir = 0x00)
{
    Bytes frame{static_cast<uint8_t>(3 + data.size()), op, dir};
    frame.insert(frame.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const uint8_t b : frame)
        sum += b;
    const unsigned check = (0x10000 - (sum & 0xFF)) & 0xFFFF;
    frame.push_back(static_cast<uint8_t>(check >> 8));
    frame.push_back(static_cast<uint8_t>(check));
    return frame;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes errorFrame(uint8_t code, const Bytes& uid = Bytes(7, 0))
{
    return IPC::TCP::Protocol::frame(0xC0, concat({{code}, uid}));
}

// Debit: 14/12/2026 10:20:30, tickets, value per ticket, terminal, route.
Bytes debitData(uint8_t tickets, uint32_t value)
{
    return {14, 12, 0x07, 0xEA, 10, 20, 30, tickets, uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
            uint8_t(value), 'B', 'U', 'S', '0', '1', 0, 0, 0x01, 0x02};
}

// Credit: 14/12/2026 10:20:30, expiry 31/12/2027, amount, terminal.
Bytes creditData(uint32_t amount)
{
    return {14, 12, 0x07, 0xEA, 10, 20, 30, 31, 12, 0x07, 0xEB, uint8_t(amount >> 24), uint8_t(amount >> 16),
            uint8_t(amount >> 8), uint8_t(amount), 'K', 'I', 'O', 'S', 'K'};
}

class TcpService : public testing::Test {
protected:
    void SetUp() override
    {
        engine.startIdle();
        config.setListenPort(port);
        service = std::make_unique<IPC::TCP::Service>(config, *engine.manager);
        service->run(false);
        client = connect();
    }

    void TearDown() override
    {
        service.reset();
        engine.stop();
    }

    TCPClient connect() const
    {
        TCPClient c;
        c.setReadTimeout(5000);
        // The service may still be on its way to listening.
        for (int attempt = 0; attempt < 100 && !c.connected(); ++attempt) {
            try {
                c.connect("127.0.0.1", port);
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        EXPECT_TRUE(c.connected());
        return c;
    }

    // Sends the bytes and reads `count` bytes of answer (fewer on a time-out).
    Bytes exchange(const Bytes& request, size_t count, TCPClient* through = nullptr)
    {
        TCPClient& c = through ? *through : client;
        c.write(request);
        return receive(count, c);
    }

    Bytes receive(size_t count, TCPClient& c)
    {
        Bytes answer;
        while (answer.size() < count && c.read(answer, static_cast<unsigned>(count - answer.size())) > 0) {
        }
        return answer;
    }

    // A command answered with ACK and, when `replies`, one reply frame
    // (read by its LEN byte).
    Bytes command(uint8_t op, const Bytes& data, bool replies = true)
    {
        EXPECT_EQ(exchange(hostFrame(op, data), Ack.size()), Ack) << int(op);
        if (!replies)
            return {};
        Bytes reply = receive(1, client);
        if (reply.empty())
            return reply;
        const Bytes rest = receive(size_t(reply[0]) + 1, client);
        reply.insert(reply.end(), rest.begin(), rest.end());
        return reply;
    }

    // Search and the card in the field.
    void enterCard(const std::string& image)
    {
        card = std::make_shared<sim::DESFireCard>();
        EXPECT_EQ(card->loadImage(sim::imagePath(image)), "");
        command(0xE1, {}, false);
        engine.driver->enter(card);
    }

    // The same, and the card-found frame it brings.
    Bytes tapCard(const std::string& image)
    {
        enterCard(image);
        return receive(73, client);
    }

    rivane_test::Engine engine{RFID::Config(nlohmann::json{
        {"samEnabled", false},
        {"device", "/dev/sim-rfid"},
        {"cardTypes", {{"desfire", {{"000003", "UlvoDESv1"}, {"A9C003", "UlvoDESv3"}}}}}})};
    uint16_t port = testsupport::freeLoopbackPort();
    IPC::TCP::Config config{nlohmann::json{{"enabled", true}}};
    std::unique_ptr<IPC::TCP::Service> service;
    TCPClient client;
    std::shared_ptr<sim::DESFireCard> card;
};

TEST_F(TcpService, GetVersionWithSocat)
{
    const std::string out = testsupport::runCommand(
        String::format("printf '\\003\\352\\000\\377\\023' | socat -t1 - TCP:127.0.0.1:%u | xxd -p | tr -d '\\n'",
                       port));
    // ACK, then LEN 44, OP C8, DIR 04, "1.2.10" padded to 10, 31 zeros, SUM.
    std::string expected = "03d004ff29" "2cc804" "312e322e3130" "00000000";
    expected.append(62, '0');
    expected.append("ffe8");
    EXPECT_EQ(out, expected);
}

TEST_F(TcpService, UnknownCommandIsAcknowledgedAndRefusedWithPython)
{
    testsupport::LogCapture capture;
    const std::string script = String::format(
        "import socket\n"
        "s = socket.create_connection(('127.0.0.1', %u))\n"
        "s.sendall(bytes.fromhex('03e300ff1a'))\n"
        "data = b''\n"
        "while len(data) < 18:\n"
        "    chunk = s.recv(64)\n"
        "    if not chunk: break\n"
        "    data += chunk\n"
        "print(data.hex())\n",
        port);
    const std::string out =
        testsupport::runCommand("/usr/bin/python3 -c \"" + script + "\"");
    EXPECT_EQ(out, "03d004ff29" "0bc0041600000000000000ff1b\n");
    const auto lines = capture.messages();
    EXPECT_TRUE(testsupport::LogCapture::contains(lines, "[Rivane] ERROR: (0016) Command is not supported."));
}

TEST_F(TcpService, FramesFailingValidationGetANackAndTheConnectionStays)
{
    const struct {
        const char* what;
        Bytes frame;
        Bytes answer;
    } cases[] = {
        {"search with SUM 0000", {0x04, 0xE1, 0x00, 0x1B, 0x00, 0x00}, Ack},
        {"wrong SUM", {0x04, 0xE1, 0x00, 0x1B, 0xFF, 0x00}, Nack},
        {"direction 04", hostFrame(0xE6, {}, 0x04), Nack},
        {"opcode B0", hostFrame(0xB0), Nack},
        {"ACK from the host", hostFrame(0xD0), concat({Ack, errorFrame(22)})},
        {"LEN 255", concat({{0xFF}, Bytes(256, 0x11)}), Nack},
        {"LEN 0", {0x00, 0x00}, Nack},
        {"LEN 1", {0x01, 0xFF, 0xFF}, Nack},
        {"LEN 2", {0x02, 0x00, 0xFF, 0xFE}, Nack},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exchange(c.frame, c.answer.size()), c.answer) << c.what;
    testsupport::LogCapture capture;
    // Five bytes of a ten-byte frame: the rest never comes.
    EXPECT_EQ(exchange({0x0A, 0xE6, 0x00, 0x01, 0x02, 0x03}, Nack.size()), Nack);
    const auto lines = capture.messages();
    EXPECT_TRUE(testsupport::LogCapture::contains(lines, "[Protocol] Incomplete packet received (exp=11, rcv=5)."));
    EXPECT_EQ(command(0xEA, {}).size(), 46u);  // still served
}

TEST(TcpProtocol, FixedFramesCarryTheirChecksums)
{
    const struct {
        uint8_t op;
        Bytes frame;
    } cases[] = {
        {0xD0, {0x03, 0xD0, 0x04, 0xFF, 0x29}}, {0xD1, {0x03, 0xD1, 0x04, 0xFF, 0x28}},
        {0xC2, {0x03, 0xC2, 0x04, 0xFF, 0x37}}, {0xC3, {0x03, 0xC3, 0x04, 0xFF, 0x36}},
        {0xC6, {0x03, 0xC6, 0x04, 0xFF, 0x33}}, {0xC9, {0x03, 0xC9, 0x04, 0xFF, 0x30}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IPC::TCP::Protocol::frame(c.op), c.frame) << int(c.op);
    EXPECT_EQ(IPC::TCP::Error(IPC::TCP::Error::Code(16)).str(), "Upper Credit Limit exceeded.");
    EXPECT_EQ(IPC::TCP::Error(IPC::TCP::Error::Code(30)).str(), "Unknown.");
}

TEST_F(TcpService, WithoutAKeptCardCardCommandsAnswerCardNotFound)
{
    for (const auto& [op, data] : std::vector<std::pair<uint8_t, Bytes>>{
             {0xE6, {}}, {0xE2, debitData(1, 1)}, {0xE2, Bytes(10, 0)}, {0xE5, creditData(1)}, {0xE8, Bytes(55, 0)},
             {0xE9, Bytes(5, 0)}, {0xED, {}}})
        EXPECT_EQ(command(op, data), errorFrame(1)) << int(op);
    // Commands that need no card.
    EXPECT_EQ(command(0xE0, {}, false), Bytes());
    EXPECT_EQ(command(0xE7, {}, false), Bytes());
    EXPECT_EQ(command(0xEC, {0x00}, false), Bytes());
    EXPECT_EQ(command(0xEC, {0x07}, false), Bytes());
    EXPECT_EQ(command(0xEC, {}), errorFrame(23));
    EXPECT_TRUE(engine.waitFor([&] { return engine.driver->beeps() >= 2; }));
    EXPECT_EQ(command(0xEA, {0x55}).size(), 46u);
}

TEST_F(TcpService, CardsOfOtherLayoutsAreNotKept)
{
    testsupport::LogCapture capture;
    // Slots run in connection order: once this one has run, the service has
    // queued the card, and a frame sent now is handled after it.
    std::atomic<bool> queued{false};
    const int slot = engine.manager->cardAutoRead.connect(
        [&](std::shared_ptr<RFID::Card>, std::shared_ptr<RFID::Error>) { queued = true; });
    enterCard("ulvodesv3-new.img");
    ASSERT_TRUE(engine.waitFor([&] { return queued.load(); }));
    engine.manager->cardAutoRead.disconnect(slot);
    // The card was not kept: no card-found frame came before the ACK. A
    // frame may be read while the card waits in the queue; the service takes
    // queued messages before it reads the next frame, so the second answer
    // comes after the card was handled.
    EXPECT_EQ(command(0xE6, {}), errorFrame(1));
    EXPECT_EQ(command(0xE6, {}), errorFrame(1));
    const auto lines = capture.messages();
    EXPECT_TRUE(testsupport::LogCapture::contains(lines, "[TCP] Not an UlvoDESv1 card."));
}

TEST_F(TcpService, CreditDebitAndLimitsOnTheKeptCard)
{
    const Bytes found = tapCard("ulvodesv1-new.img");
    ASSERT_EQ(found.size(), 73u);
    EXPECT_EQ(Bytes(found.begin(), found.begin() + 3), (Bytes{0x47, 0xC1, 0x04}));
    EXPECT_EQ(Bytes(found.begin() + 3, found.begin() + 10), Uid);
    EXPECT_EQ(found[10], 0x03);

    EXPECT_EQ(command(0xE5, creditData(1000)), IPC::TCP::Protocol::frame(0xC3));
    EXPECT_EQ(card->file(V1App, 0)->value, 1000);
    EXPECT_EQ(command(0xE2, debitData(3, 150)), (Bytes{0x03, 0xC2, 0x04, 0xFF, 0x37}));
    EXPECT_EQ(card->file(V1App, 0)->value, 550);
    const Bytes& ring = card->file(V1App, 2)->data;
    EXPECT_EQ(Bytes(ring.begin(), ring.begin() + 6), (Bytes{0, 115, 0, 2, 0, 2}));
    EXPECT_EQ(std::string(ring.begin() + 22, ring.begin() + 27), "BUS01");
    EXPECT_EQ(Bytes(ring.begin() + 34, ring.begin() + 38), (Bytes{0xFF, 0xFF, 0xFE, 0x3E}));  // -450

    EXPECT_EQ(command(0xE2, debitData(4, 150)), errorFrame(14, Uid));  // 600 on 550
    EXPECT_EQ(command(0xE2, debitData(2, 2147483649u)), errorFrame(14, Uid));  // would wrap to 2
    EXPECT_EQ(command(0xE5, creditData(0xFFFFFFFFu)), errorFrame(16, Uid));
    EXPECT_EQ(command(0xE2, Bytes(10, 0)), errorFrame(23, Uid));
    EXPECT_EQ(card->file(V1App, 0)->value, 550);

    const Bytes info = command(0xE6, {});
    ASSERT_EQ(info.size(), 111u);
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 3), (Bytes{109, 0xC4, 0x04}));
    EXPECT_EQ(Bytes(info.begin() + 11, info.begin() + 15), (Bytes{0, 0, 0x02, 0x26}));  // balance 550
    EXPECT_EQ(Bytes(info.begin() + 71, info.begin() + 75), (Bytes{0, 115, 0, 2}));  // capacity, size
    EXPECT_EQ(info, IPC::TCP::Protocol::frame(0xC4, Bytes(info.begin() + 3, info.end() - 2)));
}

// A card holding both an UlvoDESv1 and an UlvoDESv3 application: the kept
// card is the UlvoDESv1 one, and a request naming UlvoDESv3 has since made
// that the layout in force. A credit then writes UlvoDESv1 data, which names
// fields UlvoDESv3 does not hold: it is refused with the command's write
// error, and neither application's balance moves.
TEST_F(TcpService, AWriteOfFieldsTheLayoutInForceDoesNotHoldIsRefused)
{
    card = std::make_shared<sim::DESFireCard>();
    ASSERT_EQ(card->loadImage(sim::imagePath("ulvodesv1-new.img")), "");
    ASSERT_EQ(card->loadImage(sim::imagePath("ulvodesv3-purse.img")), "");
    command(0xE1, {}, false);
    engine.driver->enter(card);
    ASSERT_EQ(receive(73, client).size(), 73u);
    constexpr uint32_t V3App = 0xA9C003;
    const int32_t v1 = card->file(V1App, 0)->value, v3 = card->file(V3App, 8)->value;
    ASSERT_TRUE(engine.manager->readCard("UlvoDESv3", 0, 0)) << engine.manager->error().what();

    EXPECT_EQ(command(0xE5, creditData(1000)), errorFrame(10, Uid));
    EXPECT_EQ(card->file(V1App, 0)->value, v1);
    EXPECT_EQ(card->file(V3App, 8)->value, v3);
    EXPECT_EQ(engine.manager->error().what().rfind("write: ", 0), 0u) << engine.manager->error().what();
    EXPECT_NE(engine.manager->error().what().find("is not a field of the UlvoDESv3 card"), std::string::npos);
}

TEST_F(TcpService, PersonalizeBlockFormatAndRemoval)
{
    ASSERT_EQ(tapCard("ulvodesv1-new.img").size(), 73u);
    Bytes personal{1};
    const std::string name(35, 'P');
    personal.insert(personal.end(), name.begin(), name.begin() + 30);
    const std::string serial = "SN-77";
    personal.insert(personal.end(), serial.begin(), serial.end());
    personal.resize(51, 0);
    personal.insert(personal.end(), {30, 6, 0x07, 0xEB});
    EXPECT_EQ(command(0xE8, personal), IPC::TCP::Protocol::frame(0xC6));
    const Bytes& passenger = card->file(V1App, 1)->data;
    EXPECT_EQ(std::string(passenger.begin() + 1, passenger.begin() + 31), std::string(30, 'P'));
    EXPECT_EQ(std::string(passenger.begin() + 31, passenger.begin() + 36), serial);
    EXPECT_EQ(Bytes(passenger.begin() + 51, passenger.end()), (Bytes{30, 6, 0x07, 0xEB}));

    EXPECT_EQ(command(0xE9, {14, 12, 0x07, 0xEA, 1}), IPC::TCP::Protocol::frame(0xC3));
    EXPECT_EQ(card->file(V1App, 3)->data.at(4), 1);
    EXPECT_EQ(command(0xE9, {15, 12, 0x07, 0xEA, 0}), IPC::TCP::Protocol::frame(0xC3));
    EXPECT_EQ(Bytes(card->file(V1App, 3)->data.begin(), card->file(V1App, 3)->data.begin() + 5),
              (Bytes{15, 12, 0x07, 0xEA, 0}));

    EXPECT_EQ(command(0xED, {}), IPC::TCP::Protocol::frame(0xC9));
    EXPECT_EQ(card->file(V1App, 1)->data, Bytes(55, 0));
    EXPECT_EQ(card->file(V1App, 0)->value, 0);
    const Bytes info = command(0xE6, {});
    ASSERT_EQ(info.size(), 111u);
    EXPECT_EQ(info[21], 0);  // passenger name gone

    engine.driver->leave();
    ASSERT_TRUE(engine.waitFor([&] { return !engine.removed.empty(); }));
    // The removal reaches the service through its queue.
    Bytes answer;
    for (int attempt = 0; attempt < 50 && answer != errorFrame(1); ++attempt)
        answer = command(0xE6, {});
    EXPECT_EQ(answer, errorFrame(1));
}

// A date the calendar lacks, or a time of day past 23:59:59, is refused as a
// command out of shape (23), the card as it was: never written as another
// date (30 February as 2 March).
TEST_F(TcpService, DatesTheCalendarLacksAreRefusedAndTheCardKept)
{
    ASSERT_EQ(tapCard("ulvodesv1-new.img").size(), 73u);
    Bytes personal{1};
    personal.resize(51, 0);
    const auto with = [](Bytes data, size_t at, std::initializer_list<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<long>(at));
        return data;
    };
    const struct {
        uint8_t op;
        Bytes data;
    } cases[] = {
        {0xE8, concat({personal, {30, 2, 0x07, 0xEA}})},  // personalize, expiring 30 February 2026
        {0xE8, concat({personal, {31, 4, 0x07, 0xEA}})},  // 31 April
        {0xE8, concat({personal, {1, 13, 0x07, 0xEA}})},  // month 13
        {0xE9, {29, 2, 0x07, 0xE9, 1}},                   // block, 29 February 2025
        {0xE9, {0, 1, 0x07, 0xEA, 1}},                    // day 0
        {0xE2, with(debitData(1, 1), 4, {24, 0, 0})},     // debit at 24:00:00
        {0xE2, with(debitData(1, 1), 6, {60})},           // at 10:20:60
        {0xE5, with(creditData(5), 7, {31, 11})},         // credit, expiring 31 November
        {0xE5, with(creditData(5), 0, {29, 2, 0x07, 0xE9})},  // at 29 February 2025
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(String::toHex(c.data));
        const Bytes passenger = card->file(V1App, 1)->data;
        const Bytes block = card->file(V1App, 3)->data;
        const int32_t balance = card->file(V1App, 0)->value;
        EXPECT_EQ(command(c.op, c.data), errorFrame(23, Uid));
        EXPECT_EQ(card->file(V1App, 1)->data, passenger);
        EXPECT_EQ(card->file(V1App, 3)->data, block);
        EXPECT_EQ(card->file(V1App, 0)->value, balance);
    }
    // The last day of February of a leap year is one.
    EXPECT_EQ(command(0xE9, {29, 2, 0x07, 0xE8, 1}), IPC::TCP::Protocol::frame(0xC3));
    EXPECT_EQ(Bytes(card->file(V1App, 3)->data.begin(), card->file(V1App, 3)->data.begin() + 4),
              (Bytes{29, 2, 0x07, 0xE8}));
}

TEST_F(TcpService, ASecondClientReplacesTheFirst)
{
    EXPECT_EQ(command(0xEA, {}).size(), 46u);
    TCPClient second = connect();
    EXPECT_EQ(exchange(hostFrame(0xEA), 51, &second).size(), 51u);
    Bytes rest;
    client.setReadTimeout(5000);
    EXPECT_EQ(client.read(rest, 1), -1);  // closed by the service
    service->stop();
    service->waitStop();
}

} // namespace

namespace {

TEST(TcpServiceListen, APortInUseIsTriedAgainUntilItIsFree)
{
    rivane_test::Engine engine;
    engine.startIdle();
    const uint16_t port = testsupport::freeLoopbackPort();
    auto blocker = std::make_unique<TCPServer>();
    blocker->listen(port, "127.0.0.1");
    IPC::TCP::Config config{nlohmann::json{{"enabled", true}, {"listen_port", port}}};
    testsupport::LogCapture capture;
    {
        IPC::TCP::Service service(config, *engine.manager);
        service.run(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        blocker.reset();
        TCPClient client;
        client.setReadTimeout(5000);
        for (int attempt = 0; attempt < 100 && !client.connected(); ++attempt) {
            try {
                client.connect("127.0.0.1", port);
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        ASSERT_TRUE(client.connected());
        client.write(hostFrame(0xEA));
        Bytes answer;
        while (answer.size() < 51 && client.read(answer, static_cast<unsigned>(51 - answer.size())) > 0) {
        }
        EXPECT_EQ(answer.size(), 51u);
    }
    const auto lines = capture.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("[TCP] ERROR: Could not listen on 127.0.0.1:", 0) == 0;
    }));
    EXPECT_TRUE(testsupport::LogCapture::contains(lines, "[TCP] Waiting for clients to connect."));
}

} // namespace
