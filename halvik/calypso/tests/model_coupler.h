#pragma once
// An in-process coupler for the card library's tests: no line, the card and
// SAM models answer through the coupler table directly. Detection results can
// be scripted; every frame sent to the card is kept.
#include "calypso/Commands.h"
#include "coupler/Coupler.h"
#include "coupler/SamSlots.h"
#include "coupler/tests/coupler_fixture.h"

#include "calypso/CalypsoCard.h"
#include "calypso/CalypsoSam.h"
#include "calypso/Trace.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace halviktest {

struct ModelCoupler {
    static inline std::shared_ptr<sim::ContactlessCard> card;
    static inline std::shared_ptr<sim::CalypsoSam> sam;
    static inline std::optional<sim::Bytes> pending;
    static inline std::vector<sim::Bytes> frames;
    static inline std::deque<int> detectResults; // scripted; empty: the card in the field
    static inline uint8_t cardType = 2;
    static inline int endCards = 0;
    static inline int samResets = 0;
    static inline CscRoute route{};

    static int open(CscRouteConfig*) { return 7; }
    static int close(CscRouteConfig* c)
    {
        c->RouteHandle = -1;
        return 0;
    }
    static int write(int, const uint8_t* bytes, int length)
    {
        frames.emplace_back(bytes, bytes + length);
        pending = card ? card->exchange4(frames.back()) : std::nullopt;
        return length;
    }
    static int receive(uint8_t* buffer, int maxLength)
    {
        if (!pending)
            return 0;
        const int n = int(pending->size()) < maxLength ? int(pending->size()) : maxLength;
        std::memcpy(buffer, pending->data(), size_t(n));
        pending.reset();
        return n;
    }
    static int detect(CscCrdDetect* c, int)
    {
        if (!detectResults.empty()) {
            const int r = detectResults.front();
            detectResults.pop_front();
            if (r <= 0)
                return r;
        }
        if (!card)
            return 0;
        const sim::Bytes uid = card->uid();
        c->CardType = cardType;
        c->Fwt = 300;
        CscIdCopyRight(c->AtrId, uid.data(), int(uid.size()));
        CscIdCopyRight(c->Serial, uid.data(), int(uid.size()));
        return 1;
    }
    static int samTransceive(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t length,
                             const uint8_t* data, uint8_t* sw, uint8_t* out, int outSize)
    {
        if (!sam)
            return -1;
        sim::Bytes apdu(5u + (data ? length : 0u));
        apdu[0] = cla;
        apdu[1] = ins;
        apdu[2] = p1;
        apdu[3] = p2;
        apdu[4] = length;
        for (size_t i = 5; i < apdu.size(); ++i)
            apdu[i] = data[i - 5];
        const sim::Bytes answer = sam->apdu(apdu);
        const int payload = int(answer.size()) - 2;
        if (payload > outSize)
            return -1;
        std::memcpy(out, answer.data(), size_t(payload));
        sw[0] = answer[answer.size() - 2];
        sw[1] = answer[answer.size() - 1];
        return payload;
    }
    static int samReset(uint8_t* out)
    {
        ++samResets;
        if (!sam)
            return -1;
        sam->reset();
        const sim::Bytes atr = sam->atr();
        std::memset(out, 0, 4);
        std::memcpy(out + 4, atr.data(), atr.size());
        return int(atr.size()) + 4;
    }
    static int selectSlot(int) { return 0; }
    static int endCard()
    {
        ++endCards;
        return 0;
    }
    static int supported(int) { return 38; }
    static int openKinds(int) { return 0; }

    // Registers the table, opens the coupler and the SAM in slot 1.
    static void install(std::shared_ptr<sim::ContactlessCard> c, std::shared_ptr<sim::CalypsoSam> s)
    {
        resetCoupler();
        card = std::move(c);
        sam = std::move(s);
        pending.reset();
        frames.clear();
        detectResults.clear();
        cardType = 2;
        endCards = samResets = 0;
        route = CscRoute{open, close, write, nullptr, {"model", 115200, -1, 0}, nullptr, nullptr};
        CscCoupleurOps ops{};
        ops.SupportedKinds = supported;
        ops.RouteCard = &route;
        ops.RouteSam = &route;
        ops.Open = openKinds;
        ops.Detect = detect;
        ops.Receive = receive;
        ops.EndCardInno = endCard;
        ops.EndCardIsoB = endCard;
        ops.Capabilities = 2;
        ops.SamReset = samReset;
        ops.SamSelectSlot = selectSlot;
        ops.SamTransceive = samTransceive;
        ops.SamInfoGet = CscCoupleurGetSamInfo;
        ops.SamInfoSet = CscCoupleurSetSamInfo;
        ASSERT_EQ(CscCoupleurRegister(&ops), 0);
        calInstallCommands();
        ASSERT_EQ(CscCoupleurOpen(4), 0);
        uint32_t one = 1;
        CscCoupleurSetSamInfo(0, 31, &one, sizeof one);
        CscCoupleurSetSamInfo(0, 33, &one, sizeof one);
        if (sam) {
            ASSERT_EQ(CscCoupleurOpenSam(0), 1);
        }
        cfgCoupleur.CrdDetect.Fwt = 300;
        cfgCoupleur.CrdDetect.Fsc = 256;
    }

    // The card detected and its application selected, as a customer card.
    static int detectAndSelect(const char* aid = "1TIC.ICA", int kind = 1)
    {
        const int found = CscCoupleurCardIsPresent(kind == 2 ? 1 : 0);
        if (found != 1)
            return found;
        CscCoupleurSetAppliKind(kind);
        return CscCoupleurSelectApplication(reinterpret_cast<const uint8_t*>(aid), int(std::strlen(aid)));
    }
};

// Traces into a private folder; the models are let go after each test.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override { CscTraceSetFolder(trace.path()); }
    // What the trace wrote to its log file.
    std::string log() const
    {
        std::ifstream in(trace.file("csc.log"));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    void TearDown() override
    {
        CscTraceSetFolder("");
        ModelCoupler::card.reset();
        ModelCoupler::sam.reset();
    }

    testsupport::TempDir trace;
};

} // namespace halviktest
