// The board's calls and commands against the simulated board: the LCD drawing
// and bitmap store calls of the MQTT interface, and the TCP command set, its
// binary bitmap upload, the firmware update and the connection handling
// under event traffic.
#include "TenvikTestSupport.h"
#include "tcp/Service.h"

#include "FreePort.h"
#include "Log.h"
#include "WaitFor.h"

#include <atomic>
#include <thread>

using namespace ulvo::Board;
using namespace std::chrono_literals;
using State = sim::LpcBoard::State;
using testsupport::waitFor;

namespace {

using tenviktest::LineClient;

// Runs requests through both front ends of one simulated board, the MQTT adaptor and the TCP
// service, and checks each reply and then the state the board recorded. The rig, the adaptor and
// the running service are built once for the suite, so tests share the board and set or clear the
// fields they judge. TCP commands go through parse() on the test's own thread where only the
// translation matters, and through a LineClient socket where the greeting, the upload prompt,
// event lines or time-outs matter. Anything changed for the whole process or service, such as the
// log level, an injected board error or the write time-out, must be put back before the test ends.
struct CommandsTest : ::testing::Test {
    static void SetUpTestSuite()
    {
        // A function-local static is initialised once per process, so the log is opened a single
        // time even if the suite is set up again.
        static const bool opened = Log::open("tenvik_commands_test", true, false);
        (void)opened;
        // TcpDebugSwitch returns to this same level at its end; change both together.
        Log::setLevel(Log::Warning);
        // The bootloader status is read once, at start.
        rig = new tenviktest::BoardRig([](sim::LpcBoard& b) { b.withState([](State& s) { s.bootStatus = 0x0104; }); });
        // The board and program pointers are borrowed from the rig and dangle once
        // TearDownTestSuite deletes it.
        board = &rig->board;
        program = &rig->program;
        adaptor = rig->adaptor;
        // The port is picked at run time and kept in the fixture, because every LineClient has to
        // connect to the same one on the loopback address.
        port = testsupport::freeLoopbackPort();
        service = std::make_shared<TCP::Service>(rig->manager, port, false);
        // Attached before the start, so board events reach the service's onEvent and go out as
        // event lines; the firmware update test depends on this for its progress lines.
        rig->manager->observerAttach(service);
        service->start();
    }
    static void TearDownTestSuite()
    {
        // The order matters: the service stops while the rig still exists, so the listening thread
        // no longer serves commands when the board goes away.
        service->stop();
        // This is a second reference to the rig's adaptor. Dropping it first lets the rig's
        // destructor release the adaptor before it resets the client and stops the manager.
        adaptor.reset();
        delete rig;
        // The service shares ownership of the manager, so the manager object can outlive the
        // deleted rig until this reset.
        service.reset();
    }

    static tenviktest::BoardRig* rig;
    // Not owned here: board and program point into the object that rig owns.
    static sim::LpcBoard* board;
    static testsupport::TempDir* program;
    static std::shared_ptr<MqttAdaptor> adaptor;
    static std::shared_ptr<TCP::Service> service;
    static uint16_t port;
};

tenviktest::BoardRig* CommandsTest::rig = nullptr;
sim::LpcBoard* CommandsTest::board = nullptr;
testsupport::TempDir* CommandsTest::program = nullptr;
std::shared_ptr<MqttAdaptor> CommandsTest::adaptor;
std::shared_ptr<TCP::Service> CommandsTest::service;
uint16_t CommandsTest::port = 0;

// Replies are compared as whole strings, so key order and the absence of blanks are part of what
// is checked.
const std::string COMPLETED = R"({"completed":true})";
// Builds the refusal text around an error name, so failed("OpenFailed") gives
// {"completed":false,"error":"OpenFailed"}. The name is inserted without escaping and must hold no
// quotes or backslashes.
std::string failed(const char* error)
{
    return std::string(R"({"completed":false,"error":")") + error + "\"}";
}

// --- MQTT: LCD drawing and bitmap store calls -------------------------------------------

TEST_F(CommandsTest, LcdCallsCheckPayloadsAndReply)
{
    using Call = std::string (MqttAdaptor::*)(const std::string&, const std::string&, const std::string&);
    program->write("empty.bin", "");
    // All members but the path are valid, which leaves the file itself as the only reason for a
    // refusal. The path goes into the JSON unescaped.
    const auto storeFile = [](const std::string& path) {
        return R"({"bank": 1, "path": ")" + path + R"(", "width": 8, "height": 8})";
    };
    // The member pointer lets one loop drive the store and draw calls alike, as they share a
    // signature.
    struct Case {
        Call call;
        std::string payload;
        std::string reply; // an error name, or the reply itself
    };
    // In the single calls a missing member or a payload that is no object gives MalformedRequest,
    // while a member of the wrong type or value gives InvalidArgument. In lcdDraw a type that is
    // not a string is malformed too, but an unknown type name such as "circle" is an invalid
    // argument. Batch refusals put the element's index before the member: 1/path is the path of
    // the second element.
    const std::vector<Case> cases = {
        {&MqttAdaptor::lcdStoreFile, "not json", "MalformedRequest"},
        {&MqttAdaptor::lcdStoreFile, "[1]", "MalformedRequest"},
        {&MqttAdaptor::lcdStoreFile, R"({"bank": 1, "width": 8, "height": 8})", "MalformedRequest"},
        {&MqttAdaptor::lcdStoreFile, R"({"bank": -1, "path": "x", "width": 8, "height": 8})", "InvalidArgument"},
        {&MqttAdaptor::lcdStoreFile, R"({"bank": 1, "path": 5, "width": 8, "height": 8})", "InvalidArgument"},
        {&MqttAdaptor::lcdStoreFile, R"({"bank": 1, "path": "/nonexistent", "width": 8, "height": 8})", "OpenFailed"},
        // Files the board cannot use: empty, or a size that says nothing.
        {&MqttAdaptor::lcdStoreFile, storeFile(program->file("empty.bin")), "OpenFailed"},
        {&MqttAdaptor::lcdStoreFile, storeFile("/proc/self/mem"), "OpenFailed"},
        {&MqttAdaptor::lcdStoreFile, storeFile("/proc/self/status"), "OpenFailed"},
        {&MqttAdaptor::lcdStoreBuffer, R"({"bank": 1, "buffer": "00", "width": 8})", "MalformedRequest"},
        {&MqttAdaptor::lcdStoreBuffer, R"({"bank": 1.5, "buffer": "00", "width": 8, "height": 8})", "InvalidArgument"},
        {&MqttAdaptor::lcdDrawBitmap, R"({"bank": 1, "width": 8})", "MalformedRequest"},
        {&MqttAdaptor::lcdDrawBitmap, R"({"bank": "1", "width": 8, "height": 8})", "InvalidArgument"},
        {&MqttAdaptor::lcdDrawText, R"({})", "MalformedRequest"},
        {&MqttAdaptor::lcdDrawText, R"({"text": 5})", "InvalidArgument"},
        {&MqttAdaptor::lcdDrawText, "5", "MalformedRequest"},
        {&MqttAdaptor::lcdStore, R"({"bank": 1})", "MalformedRequest"},
        {&MqttAdaptor::lcdStore, "{", "MalformedRequest"},
        {&MqttAdaptor::lcdDraw, R"({"type": "text"})", "MalformedRequest"},
        {&MqttAdaptor::lcdDraw, R"([1,2,3,4,5,6])", "MalformedRequest"},
        {&MqttAdaptor::lcdDraw, R"([{"type": "circle", "text": "o"}])", "InvalidArgument: 0/type: "},
        {&MqttAdaptor::lcdDrawBitmap, R"({"bank": 1, "width": 8, "height": 8, "x": -5})", "InvalidArgument: x: "},
        {&MqttAdaptor::lcdDrawText, R"({"text": "x", "alignH": 7})", "InvalidArgument: alignH: "},
        {&MqttAdaptor::lcdStoreBuffer, R"({"bank": 2, "buffer": "0g12", "width": 8, "height": 2})", "InvalidArgument: buffer: "},
        {&MqttAdaptor::lcdStoreBuffer, R"({"bank": 2, "buffer": "00", "width": 8, "height": 2, "compressed": "yes"})",
         "InvalidArgument: compressed: "},
        // A batch is checked whole before its first element reaches the board.
        {&MqttAdaptor::lcdStore, R"([{"bank": 7, "buffer": "00", "width": 8, "height": 1}, 7])", "MalformedRequest"},
        {&MqttAdaptor::lcdStore, R"([{"bank": 7, "buffer": "00", "width": 8, "height": 1}, {"bank": 5, "path": 1, "width": 8, "height": 2}])",
         "InvalidArgument: 1/path: "},
        {&MqttAdaptor::lcdDraw, R"([{"type": "text", "text": "t"}, {"text": "no type"}])", "MalformedRequest"},
        {&MqttAdaptor::lcdDraw, R"([{"type": "text", "text": "t"}, {"type": "text", "text": 1}])", "InvalidArgument: 1/text: "},
        {&MqttAdaptor::lcdDraw, R"([{"type": 5}])", "MalformedRequest"},
    };
    // Emptied first, so that the empty lists checked after the loop say something about these
    // requests and not about earlier tests.
    board->withState([](State& s) { s.texts.clear(), s.drawnBitmaps.clear(), s.bitmaps.clear(); });
    for (const auto& c : cases) {
        const std::string reply = ((*adaptor).*(c.call))("name", c.payload, "1");
        // A refusal's text starts with the error's name, the member after it.
        const std::string expected = c.reply[0] == '{' ? c.reply : failed(c.reply.c_str());
        // Dropping the last two characters turns the comparison into a prefix test. For
        // "InvalidArgument: x: " the compared part ends after "x: ", so whatever explanation
        // follows in the reply is accepted.
        const size_t compared = c.reply[0] == '{' ? std::string::npos : expected.size() - 2;  // without '"}'
        EXPECT_EQ(reply.substr(0, compared), expected.substr(0, compared)) << c.payload;
    }
    // None of them reached the screen or a bank.
    const State state = board->state();
    // Some refused batches begin with a valid element, a store to bank 7 or the text "t"; it would
    // show up here if elements were sent while the rest was still being checked.
    EXPECT_TRUE(state.texts.empty());
    EXPECT_TRUE(state.drawnBitmaps.empty());
    EXPECT_TRUE(state.bitmaps.empty());
}

TEST_F(CommandsTest, LcdStoreCallsFillBanks)
{
    // Sixteen zero bytes fit the 16 by 8 size used below at one bit per pixel (16 * 8 / 8 = 16),
    // just as two bytes fit 8 by 2.
    program->write("bitmap.bin", std::string(16, '\0'));
    const std::string file = program->file("bitmap.bin");
    board->withState([](State& s) { s.bitmaps.clear(); });
    // Hex text: an odd length gets a leading 0; pairs are read like strtol.
    EXPECT_EQ(adaptor->lcdStoreBuffer("", R"({"bank": 1, "buffer": "fff", "width": 8, "height": 2})", ""), COMPLETED);
    EXPECT_EQ(adaptor->lcdStoreBuffer("", R"({"bank": 2, "buffer": "0012", "width": 8, "height": 2})", ""), COMPLETED);
    EXPECT_EQ(adaptor->lcdStoreFile("", R"({"bank": 3, "path": ")" + file + R"(", "width": 16, "height": 8, "compressed": true})", ""),
              COMPLETED);
    // The same file and size as bank 3 with only the flag changed, so a difference in
    // compressedSize can come from nothing else.
    EXPECT_EQ(adaptor->lcdStoreFile("", R"({"bank": 4, "path": ")" + file + R"(", "width": 16, "height": 8, "compressed": false})", ""),
              COMPLETED);
    // A snapshot: later calls do not change it, so it is taken again after the batch below.
    State state = board->state();
    // "fff" is padded to "0fff" and then read in pairs, giving 0x0f and 0xff.
    EXPECT_EQ(state.bitmaps[1].pixels, (std::vector<uint8_t>{0x0f, 0xff}));
    EXPECT_EQ(state.bitmaps[2].pixels, (std::vector<uint8_t>{0x00, 0x12}));
    EXPECT_NE(state.bitmaps[3].compressedSize, 0); // sent compressed
    EXPECT_EQ(state.bitmaps[3].pixels, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(state.bitmaps[4].compressedSize, 0);
    EXPECT_EQ(state.bitmaps[4].pixels, std::vector<uint8_t>(16, 0));

    // A batch: the first failure of the board ends it with the stores before it kept.
    board->withState([](State& s) { s.bitmaps.clear(); });
    // The middle path is a proper string and passes the check of the payload; it fails only when
    // the file is opened, after bank 5 has been stored. Bank 7 is then not attempted.
    const std::string batch = R"([{"bank": 5, "buffer": "abcd", "width": 8, "height": 2},
        {"bank": 6, "path": "/nonexistent", "width": 8, "height": 2},
        {"bank": 7, "buffer": "00", "width": 8, "height": 1}])";
    EXPECT_EQ(adaptor->lcdStore("", batch, ""), failed("OpenFailed"));
    state = board->state();
    // The size is compared before bank 5 is indexed, since indexing a standard map adds a key that
    // is missing.
    EXPECT_EQ(state.bitmaps.size(), 1u);
    EXPECT_EQ(state.bitmaps[5].pixels, (std::vector<uint8_t>{0xab, 0xcd}));
    // The third element succeeds on its own, which shows that it was missing above because the
    // batch had ended. Bank 5 is still there, hence two banks.
    EXPECT_EQ(adaptor->lcdStore("", R"([{"bank": 7, "buffer": "00", "width": 8, "height": 1}])", ""), COMPLETED);
    EXPECT_EQ(board->state().bitmaps.size(), 2u);
}

TEST_F(CommandsTest, LcdDrawCallsReportObjectIds)
{
    // Starting the ids at 0x20 makes them predictable: 32, 33 and 34 for the three single draws.
    // Alignment, font and spacing start at values that differ from the expected results, so a call
    // that fails to send them is noticed.
    board->withState([](State& s) {
        s.texts.clear(), s.drawnBitmaps.clear();
        s.nextObjectId = 0x20;
        s.textAlign = 0x22, s.font = 9, s.fontSpacing = 9;
    });
    // MQTT reports the object id as a decimal JSON number; the TCP command reports it in
    // hexadecimal.
    EXPECT_EQ(adaptor->lcdDrawBitmap("", R"({"bank": 2, "width": 8, "height": 4, "y": 3})", ""),
              R"({"completed":true,"data":{"objectId":32}})");
    EXPECT_EQ(adaptor->lcdDrawText("", R"({"text": "Hi", "x": 4, "alignH": "middle", "alignV": "bottom", "font": 2})", ""),
              R"({"completed":true,"data":{"objectId":33}})");
    State state = board->state();
    ASSERT_EQ(state.drawnBitmaps.size(), 1u);
    // The order is bank, x, y, width, height.
    EXPECT_EQ(state.drawnBitmaps[0], (std::array<uint16_t, 5>{2, 0, 3, 8, 4})); // no x: 0
    ASSERT_EQ(state.texts.size(), 1u);
    EXPECT_EQ(state.texts[0].text, "Hi");
    EXPECT_EQ(state.texts[0].x, 4);
    // The high half of the byte is the vertical alignment and the low half the horizontal one:
    // bottom is 2 and centre is 1, giving 0x21. "middle" is no horizontal name, so it falls back
    // to centre.
    EXPECT_EQ(state.textAlign, 0x21); // centre (an unknown text), bottom
    EXPECT_EQ(state.font, 2);
    // The request names no spacing, and the 9 set beforehand is replaced by 0 rather than kept.
    EXPECT_EQ(state.fontSpacing, 0);
    // No alignment at all: centre and middle.
    EXPECT_EQ(adaptor->lcdDrawText("", R"({"text": "x"})", ""), R"({"completed":true,"data":{"objectId":34}})");
    EXPECT_EQ(board->state().textAlign, 0x11);

    // Five valid elements are all drawn; a failing one ends the batch.
    board->withState([](State& s) { s.texts.clear(), s.drawnBitmaps.clear(); });
    const std::string text = R"({"type": "text", "text": "t"})";
    const std::string bitmap = R"({"type": "bitmap", "bank": 1, "width": 8, "height": 8})";
    // Three texts and two bitmaps alternate. The reply to a batch is the plain completion, without
    // the object ids that the single calls return.
    EXPECT_EQ(adaptor->lcdDraw("", "[" + text + "," + bitmap + "," + text + "," + bitmap + "," + text + "]", ""), COMPLETED);
    state = board->state();
    EXPECT_EQ(state.texts.size(), 3u);
    EXPECT_EQ(state.drawnBitmaps.size(), 2u);
    // A refused element refuses the batch before anything is drawn.
    EXPECT_EQ(adaptor->lcdDraw("", "[" + text + R"(, {"text": "no type"}, )" + text + "]", ""), failed("MalformedRequest"));
    // Still the three texts of the accepted batch: the valid first element of the refused one was
    // not drawn.
    EXPECT_EQ(board->state().texts.size(), 3u);
    // rfind with position 0 finds the text only at the very start, so this checks the prefix and
    // leaves the explanation after it open.
    EXPECT_EQ(adaptor->lcdDraw("", "[" + text + R"(, {"type": "text", "text": 1}, )" + text + "]", "").rfind(
                  R"({"completed":false,"error":"InvalidArgument: 1/text: )", 0),
              0u);
    EXPECT_EQ(board->state().texts.size(), 3u);
    // A board failure of the drawing itself leaves alignment, font and spacing set.
    board->setError(8, 32, 1);
    EXPECT_EQ(adaptor->lcdDrawText("", R"({"text": "x", "font": 3, "spacing": 2, "alignH": "left", "alignV": "top"})", ""),
              failed("HardwareError"));
    // The board is shared by the suite, so the injected error has to be withdrawn or later drawing
    // would fail as well.
    board->setError(8, 32, 0);
    state = board->state();
    EXPECT_EQ(state.font, 3);
    EXPECT_EQ(state.fontSpacing, 2);
    EXPECT_EQ(state.textAlign, 0);
}

// --- TCP: the command set ------------------------------------------------------------------

TEST_F(CommandsTest, TcpCommandsTranslateParameters)
{
    const char* MALFORMED = "error,2,Malformed packet received";
    const char* RANGE = "error,6,Command parameter is invalid or out of range";
    const char* UNREGISTERED = "error,8,Unknown error,Unregistered peripheral";
    // Seeds what the getters report. The next object id 0x1a makes the drawn bitmap answer
    // "ok,1a", and object 16 is there to be removed as "10", which tells a hexadecimal id from a
    // decimal one.
    board->withState([](State& s) {
        s.hardwareStatus = {3, 1, 0, 1, 1};
        s.bootFlags = 0x00A1;
        s.pins[2].input = 1;
        s.nextObjectId = 0x1a;
        s.objects.insert(16);
    });
    struct Case {
        const char* request;
        const char* reply;
    };
    // The rows run in order on one board and later ones build on earlier ones: a parameter is set
    // and then read, object 1a is drawn and then removed. A command made from the setter template
    // answers a wrong token count as malformed but a value that is no number as out of range, so
    // "setAudioMute,x" and "setIOMode,4,x" differ.
    const Case cases[] = {
        {"getHWStatus", "ok,3,1,0,1"},
        {"getBootStatus", "ok,104"},
        {"getBootFlags", "ok,00A1"},
        {"setIOMode,3,7", "ok"},
        {"setIOMode,1,2", "ok"},
        {"setIOMode,4", MALFORMED},
        {"setIOMode,4,x", MALFORMED},
        {"setPullResistor,3,1", "ok"},
        {"setPullResistor,1,2", "ok"},
        {"setDigitalOutput,0,5", "ok"},
        {"getDigitalInput,2", "ok,1"},
        {"getAnalogInput,-1", MALFORMED},
        {"setLEDState,16711680", "ok"},
        {"setPeripheralPower,3,1", "ok"},
        {"setPeripheralPower,15,1", UNREGISTERED},
        {"getPeripheralPower,3", "ok,1"},
        {"resetPeripheral,9", "ok"},
        {"resetPeripheral,15", UNREGISTERED},
        {"setSerialDuplex,1,0", "ok"},
        {"getSerialDuplex,1", "ok,1,half"},
        {"setSerialProtocol,0,1", "ok"},
        {"getSerialProtocol,0", "ok,0,rs485"},
        {"setBacklightLevel,010", "ok"},
        {"getBacklightLevel", "ok,8"},
        {"setBacklightLevel,-1", RANGE},
        {"setAudioMute,1,2", MALFORMED},
        {"setAudioMute,x", RANGE},
        {"setAudioMute", MALFORMED},
        {"setAudioMute,7", "ok"},
        {"getAudioMute", "ok,1"},
        {"setAudioChannel,2", "ok"},
        {"setAmplifierState,0", "ok"},
        {"setBrightnessMode,0", "ok"},
        {"setBuzzerPattern,100", MALFORMED},
        {"setBuzzerPattern,100,200,x", MALFORMED},
        {"setBuzzerPattern,100,200,3,9", "ok"},
        {"setLEDPattern,1,500", MALFORMED},
        {"setLEDPattern,1,500,255,500", MALFORMED},
        {"setLEDPattern,1,500,x", MALFORMED},
        {"setLEDPattern,3,500,255,500,0", "ok"},
        {"setParameter,timeout,30", "ok"},
        {"getParameter,timeout", "ok,30"},
        {"setParameter,name,a\\,b", "ok"},
        {"getParameter,name", "ok,a,b"},
        {"setParameter,x", MALFORMED},
        {"screenFont,34", RANGE},
        {"screenFont,2,abc", "ok"},
        {"screenFont", MALFORMED},
        {"screenTextAlign,34", "ok"},
        {"screenBacklight,1,2,300", "ok"},
        {"screenBacklight,1,2", MALFORMED},
        {"screenDrawBitmap,1,0,0,8,8", "ok,1a"},
        {"screenDrawBitmap,1,0,0,8", MALFORMED},
        {"screenRemoveObject,1a", "ok"},
        {"screenRemoveObject,10", "ok"}, // id 16
        {"screenRemoveObject,1g", MALFORMED},
        {"screenText,0,0", MALFORMED},
        {"screenText,x,0,hi", MALFORMED},
        {"screenText,1,2,hi,30", "ok"},
        {"screenText,1,2,hi,30,y", MALFORMED},
        {"screenStoreBitmapFile,1,8,8", MALFORMED},
        {"screenStoreBitmapFile,1,8,8,/nonexistent", "error,11,Failed to open device"},
        {"setBootFlags,1g", MALFORMED},
        {"setBootFlags,00a1", "ok"},
        {"setBootFlagBit,4", "ok"},
        {"clearBootFlagBit,5", "ok"},
        {"clearBootFlagBit,0", RANGE}, // the board keeps bit 0
        {"clearBootFlagBit,x", MALFORMED},
        {"debug", MALFORMED},
        {"updateFW", MALFORMED},
        {"updateFW,/nonexistent", "error,11,Failed to open device"},
    };
    // parse() is called directly, without a socket, so the replies carry no line end.
    for (const auto& c : cases)
        EXPECT_EQ(service->parse(c.request), c.reply) << c.request;

    const State state = board->state();
    // No row sets a mode for pin 0; writing its output is what made it an output. The value 5
    // counts as on and is stored as 1.
    EXPECT_EQ(state.pins[0].mode, 0); // output
    EXPECT_EQ(state.pins[0].output, 1);
    EXPECT_EQ(state.pins[2].mode, 1); // read as a digital input
    // The lowest byte of the number is red and the third is blue: 16711680 is 0xFF0000, hence {0,
    // 0, 255}.
    EXPECT_EQ(state.led, (std::array<uint8_t, 3>{0, 0, 255}));
    EXPECT_EQ(state.power[3], 1);                                             // display
    EXPECT_EQ(state.peripheralResets.back(), 9); // the printer, in the board's numbering
    EXPECT_EQ(state.ports[0].protocol, 1);
    EXPECT_EQ(state.backlightLevel, 8); // octal 010
    EXPECT_EQ(state.mute, 1);
    EXPECT_EQ(state.channel, 2);
    EXPECT_EQ(state.amplifier, 0);
    EXPECT_EQ(state.buzzerOn, 100);
    EXPECT_EQ(state.buzzerOff, 200);
    // The repeat count is taken only from a request of exactly four tokens. With the extra 9 the 3
    // is ignored, while "setBuzzerPattern,100,100,3" in TcpCommandTokenEdges does repeat three
    // times.
    EXPECT_EQ(state.buzzerRepeat, 0); // five tokens: no repeat
    // After the repeat count come pairs of duration and colour: 500,255 and 500,0 give two steps.
    // A duration without its colour makes the request malformed.
    EXPECT_EQ(state.ledPattern, (std::vector<std::pair<uint32_t, uint32_t>>{{0x0000FF, 500}, {0, 500}}));
    EXPECT_EQ(state.ledRepeat, 3);
    EXPECT_EQ(state.font, 2);
    EXPECT_EQ(state.textAlign, 0x22); // the board's own byte
    // Each level is cut to one byte: 300 - 256 = 44.
    EXPECT_EQ(state.screenBacklight, (std::array<uint8_t, 3>{1, 2, 44}));
    EXPECT_EQ(state.objects.count(0x1a), 0u); // drawn, then removed by its hex id
    EXPECT_EQ(state.objects.count(16), 0u);
    ASSERT_FALSE(state.texts.empty());
    EXPECT_EQ(state.texts.back().text, "hi");
    EXPECT_EQ(state.texts.back().width, 0); // five tokens: no box
    // The mask keeps bits 4 and 5. From 0x00a1, setting bit 4 gives 0xb1 and clearing bit 5 gives
    // 0x91, of which 0x10 remains.
    EXPECT_EQ(state.bootFlags & 0x30, 0x10);
}

// A parameter is a number only when the whole token is one: decimal digits,
// a leading 0 making them octal (so 010 is 8 and 09 none). A refused one
// reaches nothing of the board.
TEST_F(CommandsTest, TcpParametersAreWholeNumbersOfTheirBase)
{
    const char* MALFORMED = "error,2,Malformed packet received";
    const char* RANGE = "error,6,Command parameter is invalid or out of range";
    // Known values are set through the same commands first, so that a refused request that still
    // changed something would be visible.
    ASSERT_EQ(service->parse("setBacklightLevel,012"), "ok");
    ASSERT_EQ(service->parse("setLEDState,255"), "ok");
    ASSERT_EQ(service->parse("screenFont,3,2"), "ok");
    ASSERT_EQ(service->parse("setParameter,timeout,30"), "ok");
    const State before = board->state();
    struct Case {
        const char* request;
        const char* reply;
    };
    // An empty token, an inner blank, a digit outside the base and a value too large are all
    // refused; nothing is cut off or clamped. Twenty hexadecimal digits of 1 need 77 bits and do
    // not fit the 64-bit result.
    const Case cases[] = {
        {"setBacklightLevel,09", RANGE},
        {"setBacklightLevel,019", RANGE},
        {"setBacklightLevel,", RANGE},
        {"setBacklightLevel,1 2", RANGE},
        {"setBacklightLevel,99999999999999999999", RANGE},
        {"setLEDState,08", MALFORMED},
        {"setLEDState,", MALFORMED},
        {"setLEDState,1 2", MALFORMED},
        {"setIOMode,3,09", MALFORMED},
        {"getDigitalInput,", MALFORMED},
        {"setBuzzerPattern,100,100,08", MALFORMED},
        {"screenFont,2,09", MALFORMED},
        {"setParameter,timeout,09", MALFORMED},
        {"setParameter,timeout,", MALFORMED},
        {"screenRemoveObject,1 a", MALFORMED},
        {"screenRemoveObject,", MALFORMED},
        {"setBootFlags,", MALFORMED},
        {"setBootFlags,11111111111111111111", MALFORMED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(service->parse(c.request), c.reply) << c.request;
    const State after = board->state();
    EXPECT_EQ(after.backlightLevel, 10); // octal 012
    EXPECT_EQ(after.led, before.led);
    EXPECT_EQ(after.font, 3);
    EXPECT_EQ(after.pins[3].mode, before.pins[3].mode);
    EXPECT_EQ(after.bootFlags, before.bootFlags);
    // The parameter still holds the value from the start of the test, so neither "09" nor the
    // empty token was stored in its place.
    EXPECT_EQ(service->parse("getParameter,timeout"), "ok,30");
    // Blanks around the digits are no part of the number.
    EXPECT_EQ(service->parse("setBacklightLevel, 7 "), "ok");
    EXPECT_EQ(board->state().backlightLevel, 7);
}

TEST_F(CommandsTest, TcpCommandTokenEdges)
{
    // Modes, resistors (1 is pull-down), buzzer repeats, colours, alignments.
    struct Case {
        const char* request;
        // Called with a fresh state right after its own request, which lets several rows test the
        // same field one after another.
        std::function<bool(const State&)> check;
    };
    // Numbers on the line are not always the board's own: pull resistor 1 is stored as 2 and 2 as
    // 1, while the unknown 9 becomes 0. Mode 7 ends as mode 1, and alignment 255 as 0 instead of
    // being passed through.
    const Case cases[] = {
        {"setIOMode,3,0", [](const State& s) { return s.pins[3].mode == 0; }},
        {"setIOMode,3,7", [](const State& s) { return s.pins[3].mode == 1; }},
        {"setIOMode,1,2", [](const State& s) { return s.pins[1].mode == 2; }},
        {"setPullResistor,3,1", [](const State& s) { return s.pins[3].pull == 2; }},
        {"setPullResistor,3,2", [](const State& s) { return s.pins[3].pull == 1; }},
        {"setPullResistor,3,9", [](const State& s) { return s.pins[3].pull == 0; }},
        {"setBuzzerPattern,100,100,3", [](const State& s) { return s.buzzerRepeat == 3; }},
        {"setBuzzerPattern,100,100", [](const State& s) { return s.buzzerRepeat == 0; }},
        {"setLEDState,255", [](const State& s) { return s.led == std::array<uint8_t, 3>{255, 0, 0}; }},
        {"setLEDState,65280", [](const State& s) { return s.led == std::array<uint8_t, 3>{0, 255, 0}; }},
        {"screenTextAlign,0", [](const State& s) { return s.textAlign == 0; }},
        {"screenTextAlign,1", [](const State& s) { return s.textAlign == 1; }},
        {"screenTextAlign,255", [](const State& s) { return s.textAlign == 0; }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service->parse(c.request), "ok") << c.request;
        EXPECT_TRUE(c.check(board->state())) << c.request;
    }
    // Exactly Service::MaxTextSize characters, the longest text accepted; the next request is one
    // character longer.
    std::string text(150, 't');
    EXPECT_EQ(service->parse("screenText,0,0," + text), "ok");
    EXPECT_EQ(service->parse("screenText,0,0," + text + "t"), "error,2,Malformed packet received");
}

TEST_F(CommandsTest, TcpDebugSwitch)
{
    // Only "on" and "1", as written, switch debugging on.
    for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{{"on", true}, {"ON", false}, {"1", true}, {"true", false}}) {
        // The reply is "ok" for every one of these values: "ON" and "true" are not refused but
        // switch debugging off.
        EXPECT_EQ(service->parse("debug," + value), "ok");
        EXPECT_EQ(Log::enabled(Log::Debug), on) << value;
    }
    Log::setLevel(Log::Warning);
}

TEST_F(CommandsTest, TcpHelpListsVisibleCommands)
{
    // The service greets each accepted client with a line of its own, which has to be read before
    // any reply.
    LineClient c(port);
    ASSERT_EQ(c.line(), "Tenvik 1.0.13");
    c.send("help\n");
    std::vector<std::string> names;
    // The names come one per line, closed by "ok". An empty line also ends the loop, since that is
    // what the client returns after its time-out.
    for (std::string l = c.reply(); l != "ok" && !l.empty(); l = c.reply())
        names.push_back(l);
    // The order is that of the std::map holding the commands, by character code, so capitals sort
    // first and getHWVer precedes getHeaterState. A newly listed command has to be added here at
    // its sorted place.
    const std::vector<std::string> expected = {
        "clearLEDState", "debug", "getAmplifierState", "getAnalogInput", "getAudioChannel", "getAudioJackState",
        "getAudioMute", "getBacklightLevel", "getBootStatus", "getBrightnessMode", "getCaseTemperature",
        "getDigitalInput", "getFWVer", "getHWID", "getHWStatus", "getHWVer", "getHeaterState", "getIgnitionInput",
        "getInput", "getLightSensorLevel", "getParameter", "getPeripheralPower", "getPoleID", "getSerialDuplex",
        "getSerialProtocol", "getSystemUptime", "getSystemVoltage", "heartbeat", "help", "openPrinterCover",
        "resetPeripheral", "resetSystem", "screenBacklight", "screenClear", "screenDrawBitmap", "screenFont",
        "screenOff", "screenOn", "screenRemoveObject", "screenSize", "screenStatus", "screenStoreBitmapBuffer",
        "screenStoreBitmapFile", "screenText", "screenTextAlign", "setAmplifierState", "setAudioAutoSelect",
        "setAudioChannel", "setAudioMute", "setBacklightLevel", "setBrightnessMode", "setBuzzerPattern", "setDefaults",
        "setDigitalOutput", "setIOMode", "setLEDPattern", "setLEDState", "setParameter", "setPeripheralPower",
        "setPullResistor", "setSerialDuplex", "setSerialProtocol", "updateFW"};
    EXPECT_EQ(names, expected);
}

TEST_F(CommandsTest, TcpBitmapUpload)
{
    board->withState([](State& s) { s.bitmaps.clear(); });
    LineClient c(port);
    ASSERT_EQ(c.line(), "Tenvik 1.0.13");
    // The prompt, then exactly the announced bytes; a line feed among them is data.
    c.send("screenStoreBitmapBuffer,0,8,8,8\n");
    // Read as a single byte because the prompt has no line end; line() would wait for one until
    // its time-out.
    EXPECT_EQ(c.byte(), '>');
    c.send(std::string("\x01\x02\n\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(c.reply(), "ok");
    EXPECT_EQ(board->state().bitmaps[0].pixels, (std::vector<uint8_t>{1, 2, 10, 4, 5, 6, 7, 8}));

    // More than the board link carries: refused before any prompt.
    c.send("screenStoreBitmapBuffer,1,8,8,70000\n");
    // Had a prompt been sent, its '>' would stand at the front of this line and the comparison
    // would fail.
    EXPECT_EQ(c.reply(), "error,6,Command parameter is invalid or out of range");
    // An ordinary command right afterwards shows that the connection is back to reading lines and
    // is not waiting for the 70000 bytes.
    c.send("getFWVer\n");
    EXPECT_EQ(c.reply(), "ok,2.3.1");

    // Compressed on request (a sixth token); fewer bytes than announced end
    // in a malformed-packet reply after the upload time-out, nothing stored.
    c.send("screenStoreBitmapBuffer,2,8,8,8,true\n");
    EXPECT_EQ(c.byte(), '>');
    c.send(std::string(8, '\0'));
    EXPECT_EQ(c.reply(), "ok");
    EXPECT_NE(board->state().bitmaps[2].compressedSize, 0);
    c.send("screenStoreBitmapBuffer,3,8,8,8\n");
    EXPECT_EQ(c.byte(), '>');
    // Three of the eight announced bytes. The service gives up after UploadTimeoutMs, 2 s, well
    // within the client's own 10 s.
    c.send("abc");
    EXPECT_EQ(c.reply(), "error,2,Malformed packet received");
    EXPECT_EQ(board->state().bitmaps.count(3), 0u);
    // The three stray bytes must have been used up by the failed upload; otherwise they would run
    // into this command's name.
    c.send("getFWVer\n");
    EXPECT_EQ(c.reply(), "ok,2.3.1");
}

// Bytes that come one a second, each within the 2 s upload time-out: the
// upload still ends at its own deadline, and nothing is stored.
TEST_F(CommandsTest, TcpBitmapUploadThatDripsEndsAtItsDeadline)
{
    board->withState([](State& s) { s.bitmaps.clear(); });
    LineClient c(port);
    ASSERT_EQ(c.line(), "Tenvik 1.0.13");
    c.send("screenStoreBitmapBuffer,3,8,8,64\n");
    ASSERT_EQ(c.byte(), '>');
    std::atomic<bool> stop{false};
    // At one byte a second the 64 bytes would take about a minute. If each byte restarted the
    // time-out, no reply would come within the client's 10 s and reply() would return an empty
    // line.
    std::thread drip([&] {
        for (int i = 0; i < 64 && !stop; ++i) {
            c.send(std::string(1, '\0'));
            // The pause is cut into ten short sleeps so that the thread notices the stop flag
            // quickly and the join below does not take a full second.
            for (int tick = 0; tick < 10 && !stop; ++tick)
                std::this_thread::sleep_for(100ms);
        }
    });
    const std::string reply = c.reply(); // within the client's 10 s wait
    stop = true;
    drip.join();
    // Compared only after the join: leaving the test with the thread still joinable would
    // terminate the program.
    EXPECT_EQ(reply, "error,2,Malformed packet received");
    EXPECT_EQ(board->state().bitmaps.count(3), 0u);
}

TEST_F(CommandsTest, TcpFirmwareUpdateHoldsProtocolWithProgressEvents)
{
    const std::string image = tenviktest::makeImage(program->file("fw.img"), "--size 12000 --seed 7");
    LineClient c(port);
    ASSERT_EQ(c.line(), "Tenvik 1.0.13");
    board->withState([](State& s) { s.firmware.clear(); });
    // Both requests are sent without waiting. The listening thread handles them in turn, so the
    // version reply comes only after the update's own.
    c.send("updateFW," + image + "\n");
    c.send("getFWVer\n"); // waits for the update
    std::vector<std::string> events;
    // Both replies collect into the same vector, so a progress line that arrives after the first
    // "ok" is counted too.
    EXPECT_EQ(c.reply(&events), "ok");
    EXPECT_EQ(c.reply(&events), "ok,2.3.1");
    ASSERT_GE(events.size(), 2u);
    for (const auto& e : events)
        EXPECT_EQ(e.rfind("event,7,downloadProgress,", 0), 0u) << e;
    // The text after the last comma is the percentage; the first line must say 0 and the last 100.
    EXPECT_EQ(events.front().substr(events.front().rfind(',') + 1), "0");
    EXPECT_EQ(events.back().substr(events.back().rfind(',') + 1), "100");
    const State state = board->state();
    ASSERT_EQ(state.firmware.size(), 1u);
    // Compared with the whole file byte for byte, so lost, repeated or reordered blocks would
    // show.
    EXPECT_EQ(state.firmware[0].image, tenviktest::fileBytes(image));
}

// --- TCP: connection handling under event traffic ------------------------------------------

// Event lines are written from the board's threads while the listening thread
// reads: a client that stops reading is dropped after the write time-out, and
// one that closes amid the events is forgotten, without the socket being
// pulled from under the reader or the service stalling.
TEST_F(CommandsTest, TcpClientsThatStallOrCloseAmidEvents)
{
    const LPCEvent event(LPCEvent::InputChanged, "InputChanged", "1");
    // Calls onEvent as the board's threads do; the lines are written on the calling thread, which
    // is therefore the one a stalled client holds up.
    const auto flood = [&](int count) {
        for (int i = 0; i < count; ++i)
            service->onEvent(event);
    };

    // The small receive buffer is set before connecting, so the connection fills up early once
    // this client stops reading.
    LineClient stalled(port, 2048);
    ASSERT_EQ(stalled.line(), "Tenvik 1.0.13");
    std::thread writer(flood, 200000); // far more than the socket buffers hold
    writer.join();                     // ends: the stalled client was dropped
    // True at an orderly end or a reset of the connection, after whatever was still buffered has
    // been read; false if the service had kept the connection open.
    EXPECT_TRUE(stalled.drainToEnd());

    LineClient next(port);
    ASSERT_EQ(next.line(), "Tenvik 1.0.13");
    next.send("getFWVer\n");
    EXPECT_EQ(next.reply(), "ok,2.3.1");

    std::thread writer2(flood, 20000);
    // Closes while the other thread may be in the middle of writing to this very connection; the
    // service must drop it and still accept the next client.
    next.close();
    writer2.join();
    LineClient last(port);
    EXPECT_EQ(last.line(), "Tenvik 1.0.13");
    last.send("getPoleID\n");
    EXPECT_EQ(last.reply(), "ok,POLE-0042");
}

// A client that sends requests and never reads its replies: the reply write
// that stalls gives way to a newer client at once, long before its write
// time-out, and the newer client is served.
TEST_F(CommandsTest, TcpAStalledReplyGivesWayToANewerClient)
{
    // Ten minutes, far beyond the client's 10 s wait, so a greeting in time cannot come from the
    // old write timing out. It applies only to clients accepted afterwards and so has to be set
    // before the connection.
    service->setWriteTimeout(600000);
    LineClient stalled(port, 2048);
    ASSERT_EQ(stalled.line(), "Tenvik 1.0.13");
    std::string requests;
    for (int i = 0; i < 20000; ++i)
        requests += "help\n"; // each reply far longer than its request
    // This is 20000 * 5 = 100000 bytes in one blocking send. The service stops reading once a
    // reply stalls, so the rest has to fit in the socket buffers; a much larger amount could block
    // the test here.
    stalled.send(requests);
    std::this_thread::sleep_for(500ms); // the replies fill the socket buffers
    // Connects while the listening thread, which also accepts clients, is held in the stalled
    // reply; the greeting comes only if that write gives way.
    LineClient newer(port);
    const std::string greeting = newer.line(); // waits up to 10 s
    // Restored before the assertion, because a failed ASSERT leaves the test at once and would
    // pass the long time-out on to later tests.
    service->setWriteTimeout(TCP::Service::WriteTimeoutMs);
    ASSERT_EQ(greeting, "Tenvik 1.0.13") << "greeted while the old write's time-out was far off";
    // The replaced client sees its connection end instead of being left open beside the newer one.
    EXPECT_TRUE(stalled.drainToEnd());
    newer.send("getFWVer\n");
    EXPECT_EQ(newer.reply(), "ok,2.3.1");
}

} // namespace
