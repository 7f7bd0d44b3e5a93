// The USB notifier in a umockdev test bed: simulated USB devices and their
// kernel events, seen through libudev. The test program runs itself again
// under umockdev's preload library when it is not loaded yet.
#include "UsbTestBed.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "LotvarTest.h"
#include "UmockdevPreload.h"
#include "ModemWatch.h"
#include "manager/UdevNotifier.h"

using lotvartest::LogRecorder;
using lotvartest::waitUntil;

namespace {

// Initialised before main, so the restart under the preload library happens before any test runs.
// Nothing reads the value, hence maybe_unused.
[[maybe_unused]] const bool g_preloaded = lotvartest::runUnderUmockdevPreload();

// The first argument of each recorded emission, in the order of emission.
QStringList ids(const QSignalSpy& spy)
{
    QStringList list;
    for (const auto& call : spy)
        list.append(call.at(0).toString());
    return list;
}

} // namespace

TEST(UdevNotifier, PresentDevicesAreReportedAtInitInPathOrder)
{
    lotvartest::UsbTestBed bed;
    // Added out of order, so that the expected a, b, c can only come from sorting. The device
    // without an id is still reported, under a placeholder text.
    bed.add("b-modem", "2c7c/125/318");
    bed.add("a-stick", "781/5567/100");
    bed.add("c-odd", nullptr);
    manager::UdevNotifier notifier;
    // The spies have to be connected before init, which emits during the call itself.
    QSignalSpy exists(&notifier, &manager::UdevNotifier::exists);
    QSignalSpy error(&notifier, &manager::UdevNotifier::error);
    notifier.init();
    EXPECT_EQ(ids(exists), (QStringList{"781/5567/100", "2c7c/125/318", "Unknown device"}));
    EXPECT_EQ(error.count(), 0);
    // Each enumeration reports all the devices present again, so three more signals make six.
    notifier.enumerate();
    EXPECT_EQ(exists.count(), 6);
    notifier.monitor(); // a second time: nothing changes
    EXPECT_EQ(error.count(), 0);
}

TEST(UdevNotifier, EventsAreReportedEachOnceAndAllThatWaitTogether)
{
    lotvartest::UsbTestBed bed;
    manager::UdevNotifier notifier;
    QSignalSpy added(&notifier, &manager::UdevNotifier::added);
    QSignalSpy removed(&notifier, &manager::UdevNotifier::removed);
    QSignalSpy binded(&notifier, &manager::UdevNotifier::binded);
    QSignalSpy unbinded(&notifier, &manager::UdevNotifier::unbinded);
    notifier.init();
    // Several at once, before the event loop runs; adding a device to the
    // bed sends its "add".
    const std::string modem = bed.add("modem", "2c7c/125/318");
    const std::string other = bed.add("uc20", "5c6/9003/0");
    const std::string odd = bed.add("odd", nullptr);
    // A "change" has no signal of its own and must leave no trace.
    bed.event(modem, "change");
    // Unlike in the enumeration, a device without an id is passed over in events: neither its
    // "add" nor this "remove" may show up below.
    bed.event(odd, "remove");
    bed.event(modem, "bind");
    bed.event(other, "unbind");
    bed.event(modem, "remove");
    // The modem's "remove" was sent last, so once it arrives the earlier events have been read
    // too. The extra 200 ms give a wrong or doubled signal time to appear.
    ASSERT_TRUE(waitUntil([&] { return removed.count() == 1; }, 10000));
    lotvartest::spin(200);
    EXPECT_EQ(ids(added), (QStringList{"2c7c/125/318", "5c6/9003/0"}));
    EXPECT_EQ(ids(binded), QStringList{"2c7c/125/318"});
    EXPECT_EQ(ids(unbinded), QStringList{"5c6/9003/0"});
    EXPECT_EQ(ids(removed), QStringList{"2c7c/125/318"});
}

// init is never called here. Both calls must report the problem through the signal and return,
// each with its own error.
TEST(UdevNotifier, WithoutAContextEveryCallReportsAnError)
{
    manager::UdevNotifier notifier;
    QSignalSpy error(&notifier, &manager::UdevNotifier::error);
    notifier.enumerate();
    notifier.monitor();
    EXPECT_EQ(ids(error), (QStringList{"No udev context available.", "No udev context available."}));
}

TEST(ModemWatch, APresentModemIsFoundAtStartAndFollowedThroughUnplugAndReplug)
{
    lotvartest::UsbTestBed bed;
    const std::string modem = bed.add("modem", "2c7c/125/318");
    bed.add("stick", "781/5567/100");
    LogRecorder log;
    ModemWatch watch(100);
    QSignalSpy connected(&watch, &ModemWatch::connected);
    QSignalSpy disconnected(&watch, &ModemWatch::disconnected);
    EXPECT_FALSE(watch.isStarted());
    watch.start();
    EXPECT_TRUE(watch.isStarted());
    // Reported by the enumeration, before any event.
    EXPECT_EQ(ids(connected), QStringList{"2c7c/125/318"});
    // The device id has the vendor first (2c7c/125), while the log text has the product first
    // (125:2c7c).
    EXPECT_EQ(log.count("[ModemWatch] Modem found : Quectel EC25 (id=125:2c7c)"), 1u);
    EXPECT_EQ(log.count("[ModemWatch]"), 1u); // the memory stick: nothing

    bed.event(modem, "remove");
    ASSERT_TRUE(waitUntil([&] { return disconnected.count() == 1; }, 10000));
    EXPECT_TRUE(log.contains("[ModemWatch] Modem removed : Quectel EC25 (id=125:2c7c)"));
    // The last modem is gone, so the periodic scan must be running again.
    EXPECT_TRUE(watch.rescanning());
    // The same device returns under its old path and has to count as a new connection.
    bed.event(modem, "add");
    ASSERT_TRUE(waitUntil([&] { return connected.count() == 2; }, 10000));
    EXPECT_TRUE(log.contains("[ModemWatch] Modem added : Quectel EC25 (id=125:2c7c)"));
}

TEST(ModemWatch, TwoModemsAndOneRemovedKeepsTheRescanOff)
{
    lotvartest::UsbTestBed bed;
    const std::string ec25 = bed.add("ec25", "2c7c/125/318");
    bed.add("uc20", "5c6/9003/0");
    ModemWatch watch(100);
    QSignalSpy connected(&watch, &ModemWatch::connected);
    // A tick every 50 ms falls well inside the 200 ms spin below.
    watch.setScanInterval(50);
    watch.start();
    EXPECT_EQ(connected.count(), 2);
    lotvartest::spin(200); // the scan timer stops itself at its next tick
    EXPECT_FALSE(watch.rescanning());
    QSignalSpy disconnected(&watch, &ModemWatch::disconnected);
    bed.event(ec25, "remove");
    ASSERT_TRUE(waitUntil([&] { return disconnected.count() == 1; }, 10000));
    // One modem is still there, so losing the other must not start the scan again.
    EXPECT_FALSE(watch.rescanning());
}

TEST(ModemWatch, NoModemRescansAndANotifierErrorBringsANewNotifier)
{
    lotvartest::UsbTestBed bed;
    LogRecorder log;
    ModemWatch watch(100);
    watch.setScanInterval(50);
    QSignalSpy connected(&watch, &ModemWatch::connected);
    watch.start();
    // Waiting for two warnings shows that the scan repeats and is not a single attempt.
    ASSERT_TRUE(waitUntil(
        [&] { return log.count("warning [ModemWatch] No modems found. Re-scanning USB devices.") >= 2; }, 10000));
    bed.add("modem", "2c7c/125/318"); // its "add" event
    ASSERT_TRUE(waitUntil([&] { return connected.count() == 1; }, 10000));

    // Fetched only to emit the error from outside. The watch replaces its notifier afterwards, so
    // the pointer is not used again.
    manager::UdevNotifier* first = watch.notifier();
    emit first->error("Failed to create udev monitor.");
    EXPECT_TRUE(log.contains("critical [ModemWatch] Udev notifier error: Failed to create udev monitor."));
    // The delay is the 100 given to the constructor of the watch.
    EXPECT_TRUE(log.contains("[ModemWatch] Starting UdevNotifier in 100 millis"));
    // The new notifier's enumeration reports the modem again.
    ASSERT_TRUE(waitUntil([&] { return connected.count() == 2; }, 10000));
}
