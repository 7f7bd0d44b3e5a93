// Host CPU (client and simulators together) and exchanges of one
// authenticated read of a 32-byte file.
#include "Common/ISO14443.h"
#include "Common/ISO7816.h"
#include "Protocols/DESFire.h"
#include "Protocols/DESFireEV2.h"
#include "Protocols/MifareSAM.h"
#include "cards/SimDriver.h"
#include "desfire/DESFireCard.h"
#include "sam/MifareSamAV2.h"
#include "sam/SamCrypto.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using Bytes = std::vector<uint8_t>;
using KeyType = sim::DESFireCard::KeyType;
constexpr uint32_t Aid = 0x010203;
constexpr uint8_t FileNo = 1;

// A reader with a card holding application Aid, key 1 = `cardKey` of `type`,
// and a 32-byte file readable with key 1 in communication `comm`.
struct Bench {
    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(2);
    std::shared_ptr<sim::DESFireCard> card;
    std::shared_ptr<NFC::ISO14443> iso = std::make_shared<NFC::ISO14443>(driver);

    Bench(sim::DESFireCard::Generation generation, KeyType type, const Bytes& cardKey, uint8_t comm)
        : card(std::make_shared<sim::DESFireCard>(generation)) {
        card->addApplication(Aid, 0x0F, {{type, Bytes(16, 0)}, {type, cardKey}});
        driver->open("sim", 0, nullptr);
        driver->enableRF();
        driver->enter(card);
        int tagType = 0;
        Bytes uid, ats;
        driver->searchTag(tagType, uid, ats, 0);
        NFC::DESFire setup(iso, card->uid(), {});
        setup.selectApplication(Aid);
        setup.createDataFile(FileNo, static_cast<NFC::DESFire::FileCommSet>(comm), 0x1111, 32);
    }
};

void report(benchmark::State& state, size_t frames, size_t apdus) {
    const auto n = static_cast<double>(state.iterations());
    state.counters["card_frames"] = static_cast<double>(frames) / n;
    state.counters["sam_apdus"] = static_cast<double>(apdus) / n;
}

void EV1ReadThroughSam(benchmark::State& state) {
    const Bytes master = Bytes(16, 0x5A);
    // The card holds the key the SAM diversifies from master with its UID.
    const sim::DESFireCard uidSource;
    const Bytes cardKey = sim::samcrypto::diversify(sim::samcrypto::Cipher(master, true), uidSource.uid());
    Bench b(sim::DESFireCard::Generation::EV1, KeyType::TDES, cardKey, 3);
    auto samCard = std::make_shared<sim::MifareSamAV2>();
    sim::MifareSamAV2::KeyEntry unlock, picc;
    unlock.keys[0] = {0, Bytes(16, 0x11)};
    picc.keys[0] = {0, master};
    picc.set = static_cast<uint16_t>(sim::MifareSamAV2::KeyType::DESFireNative);
    samCard->setKeyEntry(0, unlock);
    samCard->setKeyEntry(5, picc);
    b.driver->insert(0, samCard);
    Bytes atr;
    b.driver->ISO7816_powerOn(0, &atr);
    auto sam = std::make_shared<NFC::MifareSAM>(std::make_shared<NFC::ISO7816>(b.driver, 0), atr);
    if (sam->lockUnlock(Bytes(16, 0x11), 0, 0) != 0) {
        state.SkipWithError("SAM unlock failed");
        return;
    }
    NFC::DESFire client(b.iso, b.card->uid(), {});
    client.assignSAM(sam);
    client.selectApplication(Aid);
    const size_t frames0 = b.driver->sentFrames().size();
    samCard->clearLog();
    for (auto _ : state) {
        Bytes data;
        if (client.authenticate(uint8_t(1), uint8_t(5)) != 0 || client.readData(FileNo, 0, 32, data) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(data);
    }
    report(state, b.driver->sentFrames().size() - frames0, samCard->log().size());
}

void EV2MacedRead(benchmark::State& state) {
    const Bytes key(16, 0x3C);
    Bench b(sim::DESFireCard::Generation::EV2, KeyType::AES, key, 1);
    NFC::DESFireEV2 client(b.iso, b.card->uid(), {});
    client.selectApplication(Aid);
    const size_t frames0 = b.driver->sentFrames().size();
    for (auto _ : state) {
        Bytes data;
        if (client.authenticateEV2First(1, key) != 0 || client.readData(FileNo, 0, 32, data) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(data);
    }
    report(state, b.driver->sentFrames().size() - frames0, 0);
}

BENCHMARK(EV1ReadThroughSam);
BENCHMARK(EV2MacedRead);

} // namespace
