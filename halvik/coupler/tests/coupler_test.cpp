// The coupler layer against a test coupler: registration, open and close,
// information items, routes, link speed and the defaults of empty words.
#include "coupler/Coupler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Calls {
    std::vector<int> opens;
    int openFailures = 0; // the first n opens fail
    int closes = 0;
    int routeOpens = 0;
    int routeCloses = 0;
    int speedSets = 0;
    std::vector<std::pair<int, int>> afterOpen;
    std::vector<int> searchKinds;
    int beginResult = 0;
    int sessionResult = 0;
    int endSessions = 0;
    std::vector<std::vector<int>> sessions;
};
Calls calls;

int testOpen(int kinds)
{
    calls.opens.push_back(kinds);
    return int(calls.opens.size()) <= calls.openFailures ? -5 : 0;
}
int testClose() { return ++calls.closes, 0; }
int testKinds(int) { return 38; }
int testAfterOpen(int phase, int result) { return calls.afterOpen.push_back({phase, result}), 0; }
int testSearch(int kinds) { return calls.searchKinds.push_back(kinds), 0; }
int testBegin() { return calls.beginResult; }
int testEnd() { return ++calls.endSessions, 0; }
int testSession(int index, int param, void*)
{
    calls.sessions.push_back({index, param});
    return calls.sessionResult;
}
int routeOpen(CscRouteConfig*) { return ++calls.routeOpens, 7; }
int routeClose(CscRouteConfig* c) { return ++calls.routeCloses, c->RouteHandle = -1, 0; }
int routeSpeed(CscRouteConfig*) { return ++calls.speedSets, 0; }
int libSend(uint8_t, uint8_t, uint8_t, uint8_t, int, const uint8_t*) { return 1; }
int libReceive(uint8_t*, int*, uint8_t*, int*) { return 2; }

CscRoute route;

class HalvikCoupler : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfgCoupleur = CscCfgCoupleur{};
        calls = Calls{};
        route = CscRoute{routeOpen, routeClose, nullptr, nullptr, {"/dev/null", 115200, -1, 0}, routeSpeed, nullptr};
        ops = CscCoupleurOps{};
        ops.SupportedKinds = testKinds;
        ops.RouteCard = &route;
        ops.RouteSam = &route;
        ops.Open = testOpen;
        ops.Close = testClose;
        ops.AfterOpen = testAfterOpen;
        ops.SetTypeSearch = testSearch;
        g_CscLibraryOps = CscLibraryOps{};
        g_CscLibraryOps.CardSend = libSend;
        g_CscLibraryOps.CardReceive = libReceive;
    }

    uint32_t info(int item)
    {
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(CscCoupleurGetInfo(item, &value), 0) << item;
        return value;
    }

    CscCoupleurOps ops{};
};

TEST_F(HalvikCoupler, RegistrationSetsTheRecord)
{
    EXPECT_EQ(CscCoupleurOpen(38), -1);
    EXPECT_EQ(CscCoupleurClose(), -1);
    EXPECT_TRUE(calls.opens.empty());

    cfgCoupleur.state = 0xFF;
    cfgCoupleur.SamReady = 3;
    cfgCoupleur.nbKeysInSamSetOfKeys = 2;
    ASSERT_EQ(CscCoupleurRegister(&ops), 0);
    EXPECT_EQ(cfgCoupleur.state, 1u);
    EXPECT_EQ(cfgCoupleur.CrdDetect.Fwt, 300);
    EXPECT_EQ(cfgCoupleur.CrdDetect.Fsc, 256);
    EXPECT_EQ(cfgCoupleur.CurrentSam, -1);
    EXPECT_EQ(cfgCoupleur.SamReady, 0u);
    EXPECT_EQ(cfgCoupleur.nbKeysInSamSetOfKeys, 0);
    const uint16_t params[] = {0x2A30, 0x2A30, 0x2B30, 0x2B30};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(cfgCoupleur.CrdDetect.SessionParam[3 + i], params[i]);
    EXPECT_EQ(CscCoupleurGetOps()->Open, testOpen);
    EXPECT_EQ(info(11), 1u);
    EXPECT_EQ(info(10), 0u);
    EXPECT_EQ(info(12), 1u);
}

TEST_F(HalvikCoupler, OpenUsesTheSupportedKindsAndInstallsTheCardExchange)
{
    CscCoupleurRegister(&ops);
    ASSERT_EQ(CscCoupleurOpen(4), 0);
    EXPECT_EQ(calls.opens, std::vector<int>{4});
    EXPECT_EQ(calls.routeOpens, 1);
    EXPECT_EQ(info(10), 1u);
    ASSERT_EQ(calls.afterOpen.size(), 1u);
    EXPECT_EQ(calls.afterOpen[0], std::make_pair(1, 0));
    EXPECT_EQ(CscCoupleurCardSend(0x94, 0xB2, 1, 0x0C, 0, nullptr), 1);
    int n = 0;
    EXPECT_EQ(CscCoupleurCardReceive(nullptr, &n, nullptr, &n), 2);

    // Kinds outside the supported set are not asked for.
    CscCoupleurClose();
    EXPECT_EQ(cfgCoupleur.state, 1u);
    EXPECT_EQ(calls.closes, 1);
    EXPECT_EQ(calls.routeCloses, 1);
    EXPECT_EQ(route.Config.RouteHandle, -1);
    ASSERT_EQ(CscCoupleurOpen(0xFF), 0);
    EXPECT_EQ(calls.opens.back(), 38);
}

TEST_F(HalvikCoupler, OpenRetriesOnceAndThenFails)
{
    CscCoupleurRegister(&ops);
    calls.openFailures = 1;
    EXPECT_EQ(CscCoupleurOpen(38), 0);
    EXPECT_EQ(calls.opens.size(), 2u);

    CscCoupleurClose();
    calls = Calls{};
    calls.openFailures = 5;
    EXPECT_EQ(CscCoupleurOpen(38), -1);
    EXPECT_EQ(calls.opens.size(), 2u);
    EXPECT_EQ(cfgCoupleur.state & CscStateOpen, 0u);
    ASSERT_EQ(calls.afterOpen.size(), 1u);
    EXPECT_EQ(calls.afterOpen[0], std::make_pair(1, -5));

    // A route that cannot open gives -1 before any open call.
    CscCoupleurClose();
    calls = Calls{};
    route.fctOpen = [](CscRouteConfig*) { return -1; };
    EXPECT_EQ(CscCoupleurOpen(38), -1);
    EXPECT_TRUE(calls.opens.empty());
}

TEST_F(HalvikCoupler, InformationItems)
{
    CscCoupleurRegister(&ops);
    CscCoupleurSetInfo(9, 1);
    EXPECT_EQ(info(9), 1u);
    EXPECT_EQ(cfgCoupleur.state & CscStateSearchStopped, CscStateSearchStopped);
    CscCoupleurSetInfo(9, 0);
    EXPECT_EQ(info(9), 0u);
    CscCoupleurSetInfo(16, 7);
    EXPECT_EQ(info(16), 1u);

    const uint8_t uid[] = {0x11, 0x22, 0x33, 0x44};
    CscIdCopyRight(cfgCoupleur.CrdDetect.Serial, uid, 4);
    EXPECT_EQ(info(2), 0x11223344u);
    cfgCoupleur.CrdDetect.CardName = 12; // Ultralight: bytes 3 to 6
    EXPECT_EQ(info(2), 0x00112233u);
    cfgCoupleur.CrdDetect.CardName = 17;
    EXPECT_EQ(info(2), 0x00001122u);

    uint8_t serial[8];
    EXPECT_EQ(CscCoupleurGetInfo(3, serial), 0);
    EXPECT_EQ(std::memcmp(serial, cfgCoupleur.CrdDetect.Serial, 8), 0);

    const uint8_t last[] = {1, 2, 3, 4, 5, 6, 7, 8};
    CscCoupleurSetInfo(14, intptr_t(last));
    EXPECT_EQ(info(13), 0x05060708u);
    uint8_t lastOut[8];
    EXPECT_EQ(CscCoupleurGetInfo(14, lastOut), 0);
    EXPECT_EQ(std::memcmp(lastOut, last, 8), 0);
    EXPECT_EQ(std::memcmp(cfgCoupleur.CrdDetect.LastSerial, last, 8), 0);

    CscCoupleurSetInfo(4, 7);
    EXPECT_EQ(info(4), 7u);
    EXPECT_EQ(info(21), 1u);
    CscCoupleurSetInfo(4, 1);
    EXPECT_EQ(info(21), 0u);
    CscCoupleurSetInfo(8, 2);
    EXPECT_EQ(info(8), 2u);
    CscCoupleurSetInfo(15, 1);
    EXPECT_EQ(info(15), 1u);
    CscCoupleurSetInfo(27, 0x26);
    EXPECT_EQ(calls.searchKinds, std::vector<int>{0x26});

    uint32_t untouched = 5;
    EXPECT_EQ(CscCoupleurGetInfo(1, &untouched), -1);
    EXPECT_EQ(CscCoupleurGetInfo(99, &untouched), -1);
    EXPECT_EQ(untouched, 5u);
}

TEST_F(HalvikCoupler, RoutesAndLinkSpeed)
{
    CscCoupleurRegister(&ops);
    EXPECT_EQ(CscCoupleurGetLinkSpeed(), 115200);
    // No open card route: the speed is not touched.
    EXPECT_EQ(CscCoupleurSetLinkSpeed(460800), 0);
    EXPECT_EQ(calls.speedSets, 0);

    EXPECT_EQ(CscCoupleurOpenRouteCard(), 7);
    EXPECT_EQ(CscCoupleurOpenRouteCard(), 7);
    EXPECT_EQ(calls.routeOpens, 1);
    EXPECT_EQ(CscCoupleurOpenRouteSam(), 0); // shared and already open
    EXPECT_EQ(CscCoupleurGetRouteSamHandle(), 7);
    EXPECT_EQ(CscCoupleurSetLinkSpeed(460800), 0);
    EXPECT_EQ(calls.speedSets, 1);
    EXPECT_EQ(CscCoupleurGetLinkSpeed(), 460800);

    CscRouteConfig config{};
    ASSERT_EQ(CscCoupleurGetRouteCardConfig(&config), 0);
    EXPECT_STREQ(config.Port, "/dev/null");
    std::strcpy(config.Port, "/dev/ttyS3");
    config.Reserved = 9;
    ASSERT_EQ(CscCoupleurSetRouteCardConfig(&config), 0);
    EXPECT_STREQ(route.Config.Port, "/dev/ttyS3");
    EXPECT_EQ(route.Config.Reserved, 9);

    EXPECT_EQ(CscCoupleurCloseRouteCard(), 0);
    EXPECT_EQ(CscCoupleurGetRouteCardHandle(), -1);
    // Reading and writing without operations fail.
    uint8_t b[4];
    EXPECT_EQ(CscCoupleurReadRouteCard(b, 4), -1);
    EXPECT_EQ(CscCoupleurWriteRouteSam(b, 4), -1);

    ops.RouteCard = nullptr;
    CscCoupleurRegister(&ops);
    EXPECT_EQ(CscCoupleurOpenRouteCard(), -1);
    EXPECT_EQ(CscCoupleurGetLinkSpeed(), 0);
    EXPECT_EQ(CscCoupleurGetRouteCardConfig(&config), -1);
}

TEST_F(HalvikCoupler, EmptyWordsGiveTheirDefaults)
{
    ops.AfterOpen = nullptr;
    ops.SetTypeSearch = nullptr;
    CscCoupleurRegister(&ops);
    g_CscLibraryOps = CscLibraryOps{};
    ASSERT_EQ(CscCoupleurOpen(38), 0);
    uint8_t out[16] = {};
    EXPECT_EQ(CscCoupleurInnoOpenSession(1), 0);
    EXPECT_EQ(CscCoupleurInnoCloseSession(), 0);
    EXPECT_EQ(CscCoupleurInnoAbortSession(), 0);
    EXPECT_EQ(CscCoupleurInnoRead(0x07, 1, 29, out), 0);
    EXPECT_EQ(CscCoupleurInnoReadBinary(0x07, 0, 4, out), 0);
    EXPECT_EQ(CscCoupleurInnoUpdate(0x07, 1, 1, out), 0);
    EXPECT_EQ(CscCoupleurInnoWrite(0x07, 1, 1, out), 0);
    EXPECT_EQ(CscCoupleurInnoAppend(0x07, 1, out), 0);
    EXPECT_EQ(CscCoupleurInnoDecrease(0x19, 1, 1, out), 0);
    EXPECT_EQ(CscCoupleurInnoSelect(0x2000, 0, out), 0);
    EXPECT_EQ(CscCoupleurInnoSelectAppli(out, 0, out, out, 4), 0);
    EXPECT_EQ(CscCoupleurInnoInvalidate(0, 0, 0), 0);
    EXPECT_EQ(CscCoupleurSpecialRead(7, 0, out), 0);
    EXPECT_EQ(CscCoupleurSpecialWrite(6, 0x20, nullptr, 0), 0);
    EXPECT_EQ(CscCoupleurSamSelectDiversifier(out, 8), 0);
    EXPECT_EQ(CscCoupleurSetTypeSearch(1), 0);
    cfgCoupleur.Ops.CardSend = nullptr; // opening put the library's card exchange there
    cfgCoupleur.Ops.CardReceive = nullptr;
    EXPECT_EQ(CscCoupleurCardSend(0, 0, 0, 0, 0, nullptr), -4);
    int n = 0;
    EXPECT_EQ(CscCoupleurCardReceive(nullptr, &n, nullptr, &n), -4);
}

TEST_F(HalvikCoupler, SessionHooks)
{
    ops.BeginSession = testBegin;
    ops.EndSession = testEnd;
    ops.InnoOpenSession = testSession;
    CscCoupleurRegister(&ops);
    cfgCoupleur.CrdDetect.SessionParam[1] = 0x2100;

    EXPECT_EQ(CscCoupleurInnoOpenSession(1), 0);
    ASSERT_EQ(calls.sessions.size(), 1u);
    EXPECT_EQ(calls.sessions[0], (std::vector<int>{1, 0x2100}));
    EXPECT_EQ(calls.endSessions, 0);

    calls.sessionResult = -2; // a failed open ends the session
    EXPECT_EQ(CscCoupleurInnoOpenSession(1), -2);
    EXPECT_EQ(calls.endSessions, 1);

    calls.beginResult = -1; // a failed begin hook stops before the card
    EXPECT_EQ(CscCoupleurInnoOpenSession(1), -1);
    EXPECT_EQ(calls.sessions.size(), 2u);

    EXPECT_EQ(CscCoupleurInnoCloseSession(), 0);
    EXPECT_EQ(calls.endSessions, 2);
}

TEST_F(HalvikCoupler, IdentifierHelpers)
{
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t id[8];
    CscIdCopyRight(id, bytes, 3);
    EXPECT_STREQ(CscIdToText(id), "00:00:00:00:00:01:02:03");
    CscIdCopyRight(id, bytes, 10);
    EXPECT_STREQ(CscIdToText(id), "01:02:03:04:05:06:07:08");
    CscIdFromReversed(id, bytes, 4);
    EXPECT_STREQ(CscIdToText(id), "00:00:00:00:04:03:02:01");
    uint8_t other[8];
    CscIdCopy(other, id);
    EXPECT_EQ(CscIdCompare(other, id), 0);
    other[6] = 9;
    EXPECT_EQ(CscIdCompare(other, id), 9 - 2);
    EXPECT_FALSE(CscIdIsZero(other));
    CscIdClear(other);
    EXPECT_TRUE(CscIdIsZero(other));
}

} // namespace
