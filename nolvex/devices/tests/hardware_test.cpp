// The hardware set on the chip models: which chip and LED output each
// wiring gets, repeated initialisation and the buzzer.
#include <gtest/gtest.h>

#include "As3911Bench.h"
#include "CHardware.h"
#include "CRC663Serial.h"
#include "CRC663Spi.h"
#include "ModelDevice.h"
#include "PlatformHooks.h"
#include "PtyPair.h"
#include "TimeFactor.h"
#include "RtsInterposer.h"
#include "rc663/Rc663.h"

namespace {

class LogLines {
public:
    bool has(const std::string& text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
    std::vector<std::string> lines;

private:
    platform::ScopedHook<std::function<void(int, const std::string&)>> m_sink{
        platform::hooks().logSink, [this](int, const std::string& text) { lines.push_back(text); }};
};

struct SpiRig {
    sim::Rc663 model;
    rigtest::ModelDevice device{model};
    platform::ScopedHook<platform::MifareBackend*> hook{platform::hooks().mifare, &device};
    platform::EventLog events;
    platform::ScopedHook<platform::EventLog*> eventsHook{platform::hooks().events, &events};
};

} // namespace

TEST(Hardware, EmptyPathUsesThePlatformDeviceAndLedsByBoardType)
{
    struct Case {
        int boardType;
        const char* led;
    };
    for (const Case& c : {Case{7, "three"}, Case{5, "four"}, Case{14, "four"}, Case{19, "four"}, Case{1, "pads"},
                          Case{6, "pads"}}) {
        SpiRig rig;
        platform::ScopedHook<std::optional<int>> board{platform::hooks().boardType, c.boardType};
        CHardware hardware("");
        EXPECT_EQ(hardware.serial(), nullptr);
        EXPECT_EQ(hardware.chipKind(), CHardware::CHIP_RC663);
        ASSERT_TRUE(hardware.init()) << c.boardType;
        EXPECT_NE(dynamic_cast<CRC663Spi*>(hardware.rc663()), nullptr);
        EXPECT_EQ(hardware.activeChip(), hardware.rc663());
        EXPECT_EQ(hardware.as3911Protocol(), nullptr);
        const std::string led = dynamic_cast<CLedThreeGpio*>(hardware.led())  ? "three"
                                : dynamic_cast<CLedFourGpio*>(hardware.led()) ? "four"
                                : dynamic_cast<CLedRc663*>(hardware.led())    ? "pads"
                                                                              : "other";
        EXPECT_EQ(led, c.led) << c.boardType;
    }
}

TEST(Hardware, SecondInitReplacesChipAndLeds)
{
    SpiRig rig;
    CHardware hardware("");
    ASSERT_TRUE(hardware.init());
    CRC663Base* first = hardware.rc663();
    ASSERT_TRUE(hardware.init());
    EXPECT_NE(hardware.rc663(), first);
    EXPECT_EQ(hardware.activeChip(), hardware.rc663());
    ASSERT_NE(hardware.led(), nullptr);
    hardware.led()->set(0xF0); // the pads of the new chip
}

TEST(Hardware, SilentChipFailsWithoutTouchingTheLeds)
{
    LogLines log;
    CHardware hardware(""); // no contactless device behind the platform
    EXPECT_FALSE(hardware.init());
    EXPECT_TRUE(log.has("Can't initialize reader chip"));
    EXPECT_EQ(hardware.activeChip(), nullptr);
    EXPECT_EQ(hardware.led(), nullptr);
}

TEST(Hardware, SerialLineProbesForTheLedBridge)
{
    for (bool rtsWired : {true, false}) {
        LogLines log;
        sim::Rc663 model;
        sim::Sc18im700 bridge;
        testsupport::PtyPair pty;
        // Without the RTS switch the chip hears every byte: the probe is a
        // read of its version register and is answered.
        std::function<bool()> rts = rtsWired ? std::function<bool()>([] { return bool(g_rtsSet); })
                                             : std::function<bool()>([] { return true; });
        sim::Rc663Uart uart(model, pty.master(), 115200, [&] { return pty.slaveBaud(); }, rts);
        uart.setBridge(&bridge);
        {
            CHardware hardware(pty.slavePath());
            ASSERT_NE(hardware.serial(), nullptr);
            // Long enough for a busy machine: an answer that comes later is
            // taken for none, and the probe finds no bridge.
            hardware.serial()->setAnswerMarginMs(uint32_t(testsupport::scaledMs(3000)));
            ASSERT_TRUE(hardware.init()) << rtsWired;
            EXPECT_NE(dynamic_cast<CRC663Serial*>(hardware.rc663()), nullptr);
            EXPECT_TRUE(log.has("Checking presence of SC18IM..."));
            if (rtsWired)
                EXPECT_NE(dynamic_cast<CLedSC18IM*>(hardware.led()), nullptr);
            else
                EXPECT_NE(dynamic_cast<CLedRc663*>(hardware.led()), nullptr);
        }
    }
}

TEST(Hardware, ChipKindTwoBuildsTheAs3911b)
{
    as3911test::Bench bench;
    LogLines log;
    CHardware hardware("");
    hardware.setChipKind(CHardware::CHIP_AS3911B);
    ASSERT_TRUE(hardware.init());
    EXPECT_EQ(hardware.rc663(), nullptr);
    ASSERT_NE(hardware.as3911Protocol(), nullptr);
    EXPECT_NE(dynamic_cast<CDevAs3911*>(hardware.activeChip()), nullptr);
    EXPECT_NE(dynamic_cast<CLedStub*>(hardware.led()), nullptr);
    ASSERT_TRUE(hardware.init()); // a new device and protocol layer, probed again
    EXPECT_EQ(hardware.activeChip()->status(), CReaderBase::INIT_DETECTED);
}

TEST(Hardware, BeepSetsFrequencyThenDurationThenBeeps)
{
    platform::EventLog events;
    platform::ScopedHook<platform::EventLog*> hook{platform::hooks().events, &events};
    CHardware hardware("");
    hardware.beep(2400, 150);
    EXPECT_EQ(events.events(), (std::vector<std::string>{"buzzer.setFrequency 2400", "buzzer.setDuration 150",
                                                         "buzzer.beep 2400 150"}));
}
