// The facade's card side against the simulated reader carrying the Calypso
// card and SAM models: detection of customer and driver cards in the
// facade's own thread, a card to be detected again, and card invalidation.
#include "app/SmartCardReader.h"

#include "calypso/CalypsoCard.h"
#include "calypso/CalypsoSam.h"
#include "calypso/Trace.h"
#include "coupler/tests/coupler_fixture.h"
#include "dedad-reader/DedadReader.h"

#include "PtyPair.h"
#include "TempDir.h"
#include "WaitFor.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Detections as the detection thread reports them (a QSignalSpy is not to be
// read while another thread appends to it).
struct Detections {
    std::mutex mutex;
    std::vector<std::tuple<qint64, int, int>> customer;
    std::vector<qint64> driver;

    size_t customers()
    {
        std::lock_guard lock(mutex);
        return customer.size();
    }
    std::tuple<qint64, int, int> lastCustomer()
    {
        std::lock_guard lock(mutex);
        return customer.back();
    }
    size_t drivers()
    {
        std::lock_guard lock(mutex);
        return driver.size();
    }
};

class HalvikCardFacade : public ::testing::Test {
protected:
    HalvikCardFacade()
    {
        CscTraceSetFolder(trace.path());
        halviktest::resetCoupler();
        // A reader of the 1.x line: the host runs the Calypso commands.
        reader = std::make_unique<sim::DedadReader>(pty, sim::DedadReader::Options{115200, "\"1.9-2\""});
        reader->insert(1, std::make_shared<sim::CalypsoSam>());
        facade = std::make_unique<SmartCardReader>();
        QObject::connect(facade.get(), &SmartCardReader::CustomerCardDetected, [this](qint64 s, int t, int st) {
            std::lock_guard lock(detections.mutex);
            detections.customer.emplace_back(s, t, st);
        });
        QObject::connect(facade.get(), &SmartCardReader::DriverCardDetected, [this](qint64 s) {
            std::lock_guard lock(detections.mutex);
            detections.driver.push_back(s);
        });
        results = std::make_unique<QSignalSpy>(facade.get(), &SmartCardReader::CardCommandResult);
        QSignalSpy status(facade.get(), &SmartCardReader::ReaderStatus);
        facade->InitReader(QString::fromStdString(pty.slavePath()));
        EXPECT_EQ(status.count(), 1);
        EXPECT_EQ(status.last()[1].toInt(), 0);
    }
    ~HalvikCardFacade() override
    {
        facade->EndCard();
        facade.reset();
        halviktest::resetCoupler();
        CscTraceSetFolder("");
    }

    std::shared_ptr<sim::CalypsoCard> place(sim::CalypsoCard::Scenario s = sim::CalypsoCard::defaultScenario())
    {
        auto card = std::make_shared<sim::CalypsoCard>(s);
        reader->place(card, sim::DedadReader::KindIsoB);
        return card;
    }
    bool waitCustomers(size_t n)
    {
        return testsupport::waitFor([&] { return detections.customers() >= n; }, 10s);
    }
    int invalidate(qint64 serial)
    {
        SmartCardReader::InvalidationRequest request{801, 40, 1234, 2056};
        const int before = results->count();
        facade->CardCommand(SmartCardReader::InvalidateCard, serial, &request);
        EXPECT_EQ(results->count(), before + 1);
        return results->last()[2].toInt();
    }

    testsupport::TempDir trace;
    testsupport::PtyPair pty;
    std::unique_ptr<sim::DedadReader> reader;
    std::unique_ptr<SmartCardReader> facade;
    Detections detections;
    std::unique_ptr<QSignalSpy> results;
};

TEST_F(HalvikCardFacade, CustomerAndDriverCards)
{
    place();
    facade->StartDetect(0);
    ASSERT_TRUE(waitCustomers(1));
    EXPECT_EQ(detections.lastCustomer(), std::make_tuple(qint64(0x12345678), 0x08, 0));
    facade->EndCard();

    sim::CalypsoCard::Scenario s = sim::CalypsoCard::defaultScenario();
    s.aid = "2MPP.ICA";
    s.serialNumber = {0, 0, 0, 0, 0x0D, 0x0E, 0x0F, 0x10};
    place(s);
    facade->StartDetect(1);
    ASSERT_TRUE(testsupport::waitFor([&] { return detections.drivers() >= 1; }, 10s));
    facade->EndCard();
    EXPECT_EQ(detections.driver.back(), 0x0D0E0F10);
    EXPECT_EQ(detections.customers(), 1u);
}

TEST_F(HalvikCardFacade, AnotherCardThanTheOneToBeDetectedAgain)
{
    place();
    facade->CardToBeDetected(0x11111111);
    ASSERT_TRUE(waitCustomers(1));
    EXPECT_EQ(detections.lastCustomer(), std::make_tuple(qint64(0x12345678), 0, -1));
    // The loop has stopped: a new card in the field is not reported.
    sim::CalypsoCard::Scenario s = sim::CalypsoCard::defaultScenario();
    s.uid = {0x55, 0x66, 0x77, 0x88};
    place(s);
    EXPECT_FALSE(testsupport::waitFor([&] { return detections.customers() > 1; }, 300ms));

    // The expected card is reported with its kind and status.
    facade->CardToBeDetected(0x12345678);
    ASSERT_TRUE(waitCustomers(2));
    EXPECT_EQ(detections.lastCustomer(), std::make_tuple(qint64(0x12345678), 0x08, 0));
}

TEST_F(HalvikCardFacade, InvalidateCard)
{
    auto card = place();
    facade->StartDetect(0);
    ASSERT_TRUE(waitCustomers(1));
    facade->EndCard(); // the loop has stopped itself; this waits for the thread
    const qint64 serial = std::get<0>(detections.lastCustomer());

    EXPECT_EQ(invalidate(serial | (qint64(1) << 32)), -1); // high half not 0
    EXPECT_EQ(invalidate(serial + 1), -1);                 // not this card
    EXPECT_FALSE(card->invalidated());

    EXPECT_EQ(invalidate(serial), 0);
    EXPECT_TRUE(card->invalidated());
    const sim::Bytes event = card->record(0x08, 1);
    EXPECT_EQ(((event[1] & 0x01) << 7) | (event[2] >> 1), 31); // EventCode: bits 15 to 22
    EXPECT_EQ(results->last()[0].value<SmartCardReader::eCommandId>(), SmartCardReader::InvalidateCard);

    // The card refuses a second invalidation: reported as a failure.
    EXPECT_EQ(invalidate(serial), -1);
}

} // namespace
