// Rivane's checks of the log lists in a card write: a card/write payload
// read as the MQTT interface reads it, then written by a DESFire layout
// reader (UlvoDESv3, UlvoDESv2 or KavrelDES, picked by the first byte) to a
// simulated card in the field of a simulated reader. Property: a write
// refused for a list of its data sends nothing that changes the card.
#include "FuzzInput.h"

#include "CardReaderFactory.h"
#include "Common/NFCReader.h"
#include "MQTTService.h"
#include "cards/SimDriver.h"
#include "desfire/DESFireCard.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

struct Layout {
    const char* name;
    const char* image;
    sim::DESFireCard::Generation generation;
    bool blank;  // personalised by the layout first
};

const Layout Layouts[] = {
    {"UlvoDESv3", "ulvodesv3-purse.img", sim::DESFireCard::Generation::EV1, false},
    {"UlvoDESv2", "ulvodesv2-new.img", sim::DESFireCard::Generation::EV1, false},
    {"KavrelDES", "kavreldes-blank.img", sim::DESFireCard::Generation::EV2, true},
};

struct Rig {
    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(1);
    std::shared_ptr<NFC::Reader> reader =
        std::make_shared<NFC::Reader>([d = driver] { return std::shared_ptr<NFC::Driver>(d); });

    Rig()
    {
        if (!reader->open("sim", 115200) || !reader->enableRF())
            fuzz::fail("the simulated reader did not open");
    }

    // A new card of the layout in the field, and the layout's reader for it.
    std::shared_ptr<RFID::CardReader> present(const Layout& layout)
    {
        auto card = std::make_shared<sim::DESFireCard>(layout.generation);
        if (!card->loadImage(sim::imagePath(layout.image)).empty())
            fuzz::fail("a card image did not load");
        driver->leave();
        driver->enter(card);
        const auto tag = reader->searchTag(0);
        auto made = tag ? RFID::CardReaderFactory::createFromTemplateName(layout.name, tag, {}, 0) : nullptr;
        if (!made || (layout.blank && !made->create()))
            fuzz::fail("the layout reader could not be made");
        return made;
    }

    // Commands sent so far that change a card (writes, credits, debits, commits).
    size_t changes() const
    {
        static const uint8_t changing[] = {0x3D, 0x3B, 0x0C, 0xDC, 0x1C, 0xC7};
        size_t n = 0;
        for (const auto& frame : driver->sentFrames()) {
            const uint8_t code = frame.size() >= 5 && frame[0] == 0x90 ? frame[1] : frame.empty() ? 0 : frame[0];
            n += std::find(std::begin(changing), std::end(changing), code) != std::end(changing);
        }
        return n;
    }
};

// A refusal of a list, or of a name the layout does not hold: nothing may
// have reached the card.
bool refusesAList(const std::string& what)
{
    return what.find("Invalid value of usageLog") != std::string::npos ||
           what.find("Invalid value of topupLog") != std::string::npos ||
           what.find(" is not a field of the ") != std::string::npos;
}

} // namespace

ULVO_FUZZ_RIG_INITIALIZE(Rig)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& rig = fuzz::rig<Rig>();
    fuzz::Input input(data, size);
    const Layout& layout = Layouts[input.below(sizeof Layouts / sizeof Layouts[0])];
    VariantMap cardData;
    try {
        cardData = IPC::MQTT::dataMap(IPC::MQTT::cardRequest(input.restText()).document);
    } catch (const std::exception&) {
        return 0;  // refused before the card engine
    }
    const auto reader = rig.present(layout);
    const size_t sent = rig.changes();
    try {
        if (reader->write(cardData) || !refusesAList(reader->error().what()))
            return 0;
    } catch (const std::exception&) {
        return 0;  // answered with its text by the engine
    }
    if (rig.changes() != sent)
        fuzz::fail("a write refused for its data sent a change to the card");
    return 0;
}
