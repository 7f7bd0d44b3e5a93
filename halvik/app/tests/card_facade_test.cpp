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

namespace {

using namespace std::chrono_literals;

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
        customer = std::make_unique<QSignalSpy>(facade.get(), &SmartCardReader::CustomerCardDetected);
        driver = std::make_unique<QSignalSpy>(facade.get(), &SmartCardReader::DriverCardDetected);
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
    static bool waitCount(QSignalSpy& spy, int n)
    {
        return testsupport::waitFor([&] { return spy.count() >= n; }, 10s);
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
    std::unique_ptr<QSignalSpy> customer, driver, results;
};

TEST_F(HalvikCardFacade, CustomerAndDriverCards)
{
    place();
    facade->StartDetect(0);
    ASSERT_TRUE(waitCount(*customer, 1));
    EXPECT_EQ(customer->last()[0].toLongLong(), 0x12345678);
    EXPECT_EQ(customer->last()[1].toInt(), 0x08);
    EXPECT_EQ(customer->last()[2].toInt(), 0);
    facade->EndCard();

    sim::CalypsoCard::Scenario s = sim::CalypsoCard::defaultScenario();
    s.aid = "2MPP.ICA";
    s.serialNumber = {0, 0, 0, 0, 0x0D, 0x0E, 0x0F, 0x10};
    place(s);
    facade->StartDetect(1);
    ASSERT_TRUE(waitCount(*driver, 1));
    EXPECT_EQ(driver->last()[0].toLongLong(), 0x0D0E0F10);
    EXPECT_EQ(customer->count(), 1);
}

TEST_F(HalvikCardFacade, AnotherCardThanTheOneToBeDetectedAgain)
{
    place();
    facade->CardToBeDetected(0x11111111);
    ASSERT_TRUE(waitCount(*customer, 1));
    EXPECT_EQ(customer->last()[0].toLongLong(), 0x12345678);
    EXPECT_EQ(customer->last()[1].toInt(), 0);
    EXPECT_EQ(customer->last()[2].toInt(), -1);
    // The loop has stopped: a new card in the field is not reported.
    sim::CalypsoCard::Scenario s = sim::CalypsoCard::defaultScenario();
    s.uid = {0x55, 0x66, 0x77, 0x88};
    place(s);
    EXPECT_FALSE(testsupport::waitFor([&] { return customer->count() > 1; }, 300ms));

    // The expected card is reported with its kind and status.
    facade->CardToBeDetected(0x12345678);
    ASSERT_TRUE(waitCount(*customer, 2));
    EXPECT_EQ(customer->last()[1].toInt(), 0x08);
    EXPECT_EQ(customer->last()[2].toInt(), 0);
}

TEST_F(HalvikCardFacade, InvalidateCard)
{
    auto card = place();
    facade->StartDetect(0);
    ASSERT_TRUE(waitCount(*customer, 1));
    const qint64 serial = customer->last()[0].toLongLong();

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
