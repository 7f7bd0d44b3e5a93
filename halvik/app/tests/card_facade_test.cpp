// The facade's card side against the simulated reader carrying the Calypso
// card and SAM models: detection of customer and driver cards in the
// facade's own thread, a card to be detected again, and card invalidation.
#include "app/SmartCardReader.h"

#include "calypso/CalypsoCard.h"
#include "calypso/CalypsoSam.h"
#include "calypso/CardAccess.h"
#include "calypso/Trace.h"
#include "calypso/Utils.h"
#include "coupler/tests/coupler_fixture.h"
#include "dedad-reader/DedadReader.h"

#include "PtyPair.h"
#include "TempDir.h"
#include "WaitFor.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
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
        reader->insert(1, std::make_shared<sim::CalypsoSam>(samScenario()));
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

    // The reload key (the first of KIF 27h) counts sales in counter 5.
    static sim::CalypsoSam::Scenario samScenario()
    {
        sim::CalypsoSam::Scenario s = sim::CalypsoSam::defaultScenario();
        for (sim::CalypsoSam::Key& key : s.keys) {
            if (key.kif == 0x27) {
                key.counter = 5;
                break;
            }
        }
        s.counters[5] = 4321;
        return s;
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

// --- the ticketing commands ----------------------------------------------------------------------

// The card with a contract of each type (see cards.json), served at
// 2026-03-10 12:00 UTC.
class HalvikCardCommands : public HalvikCardFacade {
protected:
    HalvikCardCommands()
    {
        setenv("TZ", "UTC", 1);
        tzset();
        tm t{};
        t.tm_year = 126;
        t.tm_mon = 2;
        t.tm_mday = 10;
        t.tm_hour = 12;
        CalFixClock(timegm(&t));
    }
    ~HalvikCardCommands() override { CalFixClock(0); }

    static sim::CalypsoCard::Scenario typed()
    {
        return sim::CalypsoCard::loadScenarios(HALVIK_CARDS).at("israeli-types");
    }
    qint64 detect(const sim::CalypsoCard::Scenario& s)
    {
        m_card = place(s);
        facade->StartDetect(0);
        EXPECT_TRUE(waitCustomers(1));
        facade->EndCard();
        return std::get<0>(detections.lastCustomer());
    }
    // Runs a command: its result and the output area handed with it.
    int run(SmartCardReader::eCommandId command, void* data, const SmartCardReader::CardOutput** out = nullptr)
    {
        const int before = results->count();
        facade->CardCommand(command, m_serial, data);
        EXPECT_EQ(results->count(), before + 1) << command;
        if (results->count() != before + 1)
            return -1000;
        const QList<QVariant> r = results->last();
        EXPECT_EQ(r[0].value<SmartCardReader::eCommandId>(), command);
        EXPECT_EQ(r[1].toLongLong(), m_serial);
        if (out)
            *out = static_cast<const SmartCardReader::CardOutput*>(r[3].value<void*>());
        return r[2].toInt();
    }
    // TEST ENVIRONMENT, TEST LAST EVENT and the contract walk listing contract 1 only.
    // Every contract of the walk is validable; only contract 1 is listed.
    void listContractOne()
    {
        ASSERT_EQ(run(SmartCardReader::TestEnvironment, nullptr), 0);
        CscValidationContext context{3, 43, 60, 2, 0};
        ASSERT_EQ(run(SmartCardReader::TestLastEvent, &context), 0);
        std::vector<std::pair<int, int>> walked;
        for (int i = 0; i < 10; ++i) {
            const SmartCardReader::CardOutput* out = nullptr;
            const int r = run(SmartCardReader::GetNextContract, nullptr, &out);
            if (r == CscErrNoMoreContracts)
                break;
            ASSERT_NE(out, nullptr);
            walked.emplace_back(out->values[0], r);
            if (out->values[0] == 1) {
                EXPECT_EQ(out->values[1], CscActFirstBoarding | CscActInterchange);
                SmartCardReader::AddContractRequest add{1, CscActFirstBoarding, 0, 0, 0, 1};
                ASSERT_EQ(run(SmartCardReader::AddContractValid, &add), 0);
            }
        }
        // Once the current ticket is listed, the next ticket waits (58).
        const std::vector<std::pair<int, int>> expected{{2, 0}, {4, 0}, {5, 0}, {1, 0},
                                                        {3, 0}, {6, 0}, {8, 0}, {7, 58}};
        EXPECT_EQ(walked, expected);
    }
    static CscWriteRequest writeRequest()
    {
        CscWriteRequest rq;
        rq.pointer = 1;
        rq.action = CscActFirstBoarding;
        rq.device = 77;
        rq.provider = 3;
        rq.line = 43;
        return rq;
    }

    std::shared_ptr<sim::CalypsoCard> m_card;
    qint64 m_serial = 0;
};

TEST_F(HalvikCardCommands, ValidationFlow)
{
    m_serial = detect(typed());
    listContractOne();
    const SmartCardReader::CardOutput* out = nullptr;
    SmartCardReader::FareCodes fares{0, {}};
    ASSERT_EQ(run(SmartCardReader::Validate, &fares, &out), 0);
    ASSERT_NE(out, nullptr);
    CscWriteRequest rq = writeRequest();
    ASSERT_EQ(run(SmartCardReader::WriteValidation, &rq, &out), 0);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->images.count, 1u);
    EXPECT_EQ(out->images.images[0].bytes[3], 23);
    EXPECT_EQ(m_card->counter(1), 9u);

    // Cancelled right away: the token comes back.
    CscCancelRequest cancel{1, 77, 3, 43, 0};
    ASSERT_EQ(run(SmartCardReader::CancelValidation, &cancel, &out), 0);
    ASSERT_EQ(out->images.count, 1u);
    EXPECT_EQ(out->images.images[0].bytes[3], 52);
    EXPECT_EQ(m_card->counter(1), 10u);
    SmartCardReader::SetInvalidRequest invalid{3, 2, 0};
    EXPECT_EQ(run(SmartCardReader::SetInvalid, &invalid), 0);
    EXPECT_EQ(Csc_GetContractPriority(3), 13);

    // The same card read whole, then its record image on request.
    EXPECT_EQ(run(SmartCardReader::ReadAllContent, nullptr), 0);
    SmartCardReader::DumpRequest dump{16, 1};
    ASSERT_EQ(run(SmartCardReader::GetDumpCard, &dump, &out), 0);
    ASSERT_EQ(out->images.count, 1u);
    EXPECT_EQ(out->images.images[0].bytes[3], 0);
    // Commands that need data refuse to run without it.
    EXPECT_EQ(run(SmartCardReader::WriteValidation, nullptr), -1);
    // Unknown commands are not answered.
    const int before = results->count();
    facade->CardCommand(17, m_serial, nullptr);
    EXPECT_EQ(results->count(), before);
}

TEST_F(HalvikCardCommands, RefusedWriteAfterAChoiceMustBePresentedAgain)
{
    m_serial = detect(typed());
    listContractOne();
    sim::CalypsoSam::Scenario other = sim::CalypsoSam::defaultScenario();
    for (sim::CalypsoSam::Key& key : other.keys)
        key.secret = "another-network";
    reader->insert(1, std::make_shared<sim::CalypsoSam>(other));
    SmartCardReader::MultiRequest choice{1, CscActFirstBoarding, 0, 0};
    const SmartCardReader::CardOutput* out = nullptr;
    ASSERT_EQ(run(SmartCardReader::ValMultiContract, &choice, &out), 0);
    EXPECT_EQ(out->values[3], 99); // no choice handed back
    CscWriteRequest rq = writeRequest();
    EXPECT_EQ(run(SmartCardReader::WriteValidation, &rq, &out), 65);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m_card->counter(1), 10u);
}

TEST_F(HalvikCardCommands, SaleWithTheSamReloadCounter)
{
    sim::CalypsoCard::Scenario s = typed();
    s.files[0x19].records[0][20] = 0; // contract 7 has no token left
    m_serial = detect(s);

    CscReadContractsRequest read{3, 2, 0};
    const SmartCardReader::CardOutput* out = nullptr;
    ASSERT_EQ(run(SmartCardReader::ReadContracts, &read, &out), 0);
    EXPECT_EQ(out->values[0], 1);
    EXPECT_EQ(out->values[1], 1);
    CscSaleRequest sale;
    sale.device = 501;
    sale.provider = 3;
    sale.line = 1042;
    sale.contractType = CscSaleSeasonPass;
    sale.reloadType = CscReloadDate;
    sale.dateMethod = CscDateCalendar;
    sale.dateType = CscUnitWeeks;
    sale.count = 1;
    ASSERT_EQ(run(SmartCardReader::WriteSale, &sale, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->samReloadCounter, 4321);
    ASSERT_EQ(out->images.count, 1u);
    EXPECT_EQ(out->images.images[0].bytes[3], 22);

    CscCancelSaleRequest cancel{7, 501, 3, 1042, 12, 0};
    ASSERT_EQ(run(SmartCardReader::CancelSale, &cancel, &out), 0);
    EXPECT_EQ(out->images.images[0].bytes[3], 52);
    // A refused sale (six years do not fit the duration byte) is reported as 65.
    sale.dateType = CscUnitYears;
    sale.count = 6;
    EXPECT_EQ(run(SmartCardReader::WriteSale, &sale, &out), 65);
    EXPECT_EQ(out, nullptr);
}

} // namespace
