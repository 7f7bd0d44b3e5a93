/*
 * Builds a simulated card reader from a JSON scenario and plugs it into the platform's hooks.
 * load() checks the scenario into a Plan first, so a refused one never reaches the constructor,
 * which moves the plan's cards into the rig, sets up one of two reader chips on a shared field and
 * fills the SAM slots. Later, enter(), leave(), insert() and eject() change cards and SAMs. These
 * calls and the chip and slot backends take the same recursive lock, so a control thread can act
 * while the reader library is running.
 */
#include "TerminalRig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "cards/ClassicCard.h"
#include "cards/MifarePlusCard.h"
#include "cards/UltralightCard.h"
#include "desfire/DESFireCard.h"
#include "terminal-rig/Rc663Device.h"

namespace sim {

// Presents the AS3911 model as an SPI device. A transfer holds the rig's lock from start to end,
// so the field cannot change in the middle of one.
class TerminalRig::SpiLink : public platform::SpiBackend {
public:
    SpiLink(As3911& chip, std::recursive_mutex& lock) : m_chip(chip), m_lock(lock) {}
    bool transfer(const uint8_t* tx, uint8_t* rx, size_t length) override
    {
        std::lock_guard guard(m_lock);
        return m_chip.transfer(tx, rx, length);
    }
    // SPI mode 1 is accepted; a request for another mode fails.
    bool setMode(int mode) override { return mode == 1; }

private:
    As3911& m_chip;
    std::recursive_mutex& m_lock;
};

// The RC663 device with every access under the rig's lock, so that cards
// can enter and leave the field from another thread.
class TerminalRig::LockedDevice : public Rc663Device {
public:
    LockedDevice(Rc663& chip, std::recursive_mutex& lock) : Rc663Device(chip), m_lock(lock) {}
    uint8_t readReg(uint8_t reg) override
    {
        std::lock_guard guard(m_lock);
        return Rc663Device::readReg(reg);
    }
    bool writeReg(uint8_t reg, uint8_t value) override
    {
        std::lock_guard guard(m_lock);
        return Rc663Device::writeReg(reg, value);
    }
    std::vector<uint8_t> readFIFO(size_t count) override
    {
        // One lock spans the whole burst, so a card cannot enter or leave between two bytes of it.
        std::lock_guard guard(m_lock);
        return Rc663Device::readFIFO(count);
    }
    size_t writeFIFO(const std::vector<uint8_t>& bytes) override
    {
        std::lock_guard guard(m_lock);
        return Rc663Device::writeFIFO(bytes);
    }
    bool emdTransmit() override
    {
        std::lock_guard guard(m_lock);
        return Rc663Device::emdTransmit();
    }

private:
    std::recursive_mutex& m_lock;
};

// A SAM slot of the platform's smart-card driver holding a SAM model.
// A slot whose SAM was taken out reports no card.
class TerminalRig::SamSlot : public platform::SmartCardBackend {
public:
    // The slot borrows the card; the rig owns it in m_sams or m_contacts and must keep it alive
    // while it is placed here.
    SamSlot(ContactCard& card, std::recursive_mutex& lock) : m_card(&card), m_lock(lock) {}
    int state() override
    {
        std::lock_guard guard(m_lock);
        // 1 means no card, 3 a card without power and 4 a card that was reset and not powered off
        // since.
        return !m_card ? 1 : m_powered ? 4 : 3;
    }
    bool reset(bool, std::vector<uint8_t>& atr) override
    {
        std::lock_guard guard(m_lock);
        if (!m_card)
            return false;
        // The model is reset before its ATR is read, as a real card sends its ATR in answer to a
        // reset.
        m_card->reset();
        m_powered = true;
        atr = m_card->atr();
        return true;
    }
    bool command(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) override
    {
        std::lock_guard guard(m_lock);
        if (!m_card)
            return false;
        reply = m_card->apdu(request);
        return true;
    }
    void powerOff() override
    {
        std::lock_guard guard(m_lock);
        m_powered = false;
    }
    void place(ContactCard* card)
    {
        std::lock_guard guard(m_lock);
        m_card = card;
        // A changed card starts without power, so state() reports 3 until the driver resets it. A
        // null card empties the slot.
        m_powered = false;
    }

private:
    ContactCard* m_card;
    std::recursive_mutex& m_lock;
    bool m_powered = false;
};

namespace {

// A contact card that answers reset with its ATR and every command with
// the same reply; each command is recorded as a platform event
// ("contact card SLOT got HEX").
class ScriptedContactCard : public ContactCard {
public:
    ScriptedContactCard(int slot, Bytes atr, Bytes reply) : m_slot(slot), m_atr(std::move(atr)), m_reply(std::move(reply)) {}
    Bytes atr() const override { return m_atr; }
    Bytes apdu(const Bytes& command) override
    {
        std::string hex;
        // Two digits and the closing NUL.
        char digits[3];
        for (uint8_t b : command) {
            std::snprintf(digits, sizeof digits, "%02X", b);
            hex += digits;
        }
        // RigProgram prints this event as it stands, since it does not begin with "gpio ".
        platform::recordEvent("contact card " + std::to_string(m_slot) + " got " + hex);
        return m_reply;
    }

private:
    int m_slot;
    Bytes m_atr;
    Bytes m_reply;
};

// The platform's slot numbers of SAM 0 to 3.
constexpr int PLATFORM_SLOT[4] = {1, 2, 4, 5};

// Carries the scenario line along with the reason, so that checks deep inside load() can give up
// with a throw and one catch builds the "FILE:LINE: reason" text.
struct Refusal : std::runtime_error {
    Refusal(size_t line, const std::string& reason) : std::runtime_error(reason), line(line) {}
    size_t line;
};

size_t lineAt(const std::string& text, size_t offset)
{
    offset = std::min(offset, text.size());
    return size_t(std::count(text.begin(), text.begin() + long(offset), '\n')) + 1;
}

// The line of the n-th (0-based) occurrence of the needle after a start.
size_t lineOf(const std::string& text, const std::string& needle, size_t n, size_t from = 0)
{
    size_t at = text.find(needle, from);
    for (size_t i = 0; i < n && at != std::string::npos; ++i)
        at = text.find(needle, at + 1);
    return at == std::string::npos ? 1 : lineAt(text, at);
}

// Turns "04A1" into the bytes 04 A1; an empty string gives no bytes. The line and the name go into
// the refusal if the value is unfit.
Bytes hexBytes(const nlohmann::json& value, size_t line, const char* what)
{
    if (!value.is_string())
        throw Refusal(line, std::string(what) + " must be a string of hexadecimal digits");
    const std::string& text = value.get_ref<const std::string&>();
    // An even length guarantees that each substr below holds two characters.
    if (text.size() % 2)
        throw Refusal(line, std::string(what) + " has an odd number of digits");
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        // strtol stops at the first character it cannot use, so an end pointer short of the NUL
        // means a bad digit.
        if (*end != '\0')
            throw Refusal(line, std::string(what) + " is not hexadecimal");
        out.push_back(uint8_t(v));
    }
    return out;
}

// A bare name is looked up through imagePath; one with a slash is taken as a path.
std::string imageFile(const std::string& name)
{
    return name.find('/') == std::string::npos ? imagePath(name) : name;
}

} // namespace

// What load() has checked and the constructor takes over. Cards are referred to by their index in
// the cards list, because type B and SRI cards need settings that are applied when they are put
// into the field. A slot holds a SAM or a contact card, not both.
struct TerminalRig::Plan {
    int boardType = 1;
    int chipKind = 1;
    std::vector<Card> cards;
    struct SriPlan {
        size_t index;
        uint8_t chipId;
        std::array<uint8_t, 8> uid;
    };
    std::vector<SriPlan> sris;
    std::vector<std::pair<size_t, TypeBCard::Params>> typeB;
    std::map<size_t, std::vector<unsigned>> typeBSlots;
    std::unique_ptr<MifareSamAV2> sams[4];
    std::unique_ptr<ContactCard> contacts[4];
};

std::unique_ptr<TerminalRig> TerminalRig::load(const std::string& path, std::string* error)
{
    // Returns a plain nullptr, which converts to the empty pointer load() returns; a caller that
    // passes no error string just gets null.
    auto refuse = [&](size_t line, const std::string& reason) {
        if (error)
            *error = path + ":" + std::to_string(line) + ": " + reason;
        return nullptr;
    };
    std::ifstream in(path);
    if (!in)
        return refuse(0, "cannot be read");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // The parser counts bytes from 1 and gives 0 when it has no position, while lineAt wants
        // an offset from 0.
        return refuse(lineAt(text, e.byte ? e.byte - 1 : 0), "does not parse");
    }
    if (!json.is_object())
        return refuse(1, "a scenario is a JSON object");

    Plan plan;
    // Both the explicit refusals and the exceptions of the JSON library and of number parsing end
    // in the catches below, so a bad value becomes a message and does not escape load().
    try {
        if (json.contains("boardType")) {
            if (!json["boardType"].is_number_integer())
                throw Refusal(lineOf(text, "\"boardType\"", 0), "\"boardType\" must be a number");
            plan.boardType = json["boardType"].get<int>();
        }
        if (json.contains("chipKind")) {
            const auto& kind = json["chipKind"];
            if (!kind.is_number_integer() || (kind.get<int>() != 1 && kind.get<int>() != 2))
                throw Refusal(lineOf(text, "\"chipKind\"", 0), "\"chipKind\" must be 1 (RC663) or 2 (AS3911B)");
            plan.chipKind = kind.get<int>();
        }
        // The short form for a single DESFire card; it takes index 0, ahead of those in "cards".
        if (json.contains("card")) {
            const size_t line = lineOf(text, "\"card\"", 0);
            if (!json["card"].is_string())
                throw Refusal(line, "\"card\" must name a card image");
            auto desfire = std::make_unique<DESFireCard>();
            // loadImage answers with an empty string on success and the reason otherwise.
            if (auto e = desfire->loadImage(imageFile(json["card"].get<std::string>())); !e.empty())
                throw Refusal(line, "card image: " + e);
            Card card;
            card.kind = "desfire";
            card.model = std::move(desfire);
            plan.cards.push_back(std::move(card));
        }
        const nlohmann::json cards = json.value("cards", nlohmann::json::array());
        if (!cards.is_array())
            throw Refusal(lineOf(text, "\"cards\"", 0), "\"cards\" must be a list");
        // Is 1 when "card" was given, else 0. Added to i it gives the index in plan.cards: with
        // "card" present, the first entry of "cards" is number 1.
        const size_t firstCard = plan.cards.size();
        const size_t cardsAt = text.find("\"cards\"");
        for (size_t i = 0; i < cards.size(); ++i) {
            const auto& c = cards[i];
            // The i-th "kind" after "cards" is taken as that of card i, which holds while the
            // entries have one "kind" each. The quotes in the needle keep "chipKind" from
            // matching.
            const size_t line = lineOf(text, "\"kind\"", i, cardsAt == std::string::npos ? 0 : cardsAt);
            if (!c.is_object() || !c.contains("kind") || !c["kind"].is_string())
                throw Refusal(line, "card " + std::to_string(i) + " has no \"kind\"");
            Card card;
            card.kind = c["kind"].get<std::string>();
            const Bytes uid = c.contains("uid") ? hexBytes(c["uid"], line, "\"uid\"") : Bytes{};
            // Without a "uid" a card gets the fixed one of its kind, so that runs can be repeated.
            auto uidOr = [&](Bytes fallback) { return uid.empty() ? fallback : uid; };
            if (card.kind == "classic-mini" || card.kind == "classic-1k" || card.kind == "classic-4k") {
                const auto kind = card.kind == "classic-mini" ? ClassicCard::Kind::Mini
                                  : card.kind == "classic-1k" ? ClassicCard::Kind::OneK
                                                              : ClassicCard::Kind::FourK;
                card.model = std::make_unique<ClassicCard>(kind, uidOr({0x04, 0xA1, 0xB2, 0xC3}));
            } else if (card.kind == "ultralight-ev1") {
                card.model = std::make_unique<UltralightEV1Card>(uidOr({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
            } else if (card.kind == "ultralight-c") {
                auto ulc = std::make_unique<UltralightCCard>(uidOr({0x04, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76}));
                if (c.contains("key"))
                    ulc->setKey(hexBytes(c["key"], line, "\"key\""));
                card.model = std::move(ulc);
            } else if (card.kind == "desfire" || card.kind == "type-b") {
                const auto generation =
                    c.value("generation", 1) == 2 ? DESFireCard::Generation::EV2 : DESFireCard::Generation::EV1;
                // Without a "uid" the model is left to use its own.
                auto desfire = uid.empty() ? std::make_unique<DESFireCard>(generation)
                                           : std::make_unique<DESFireCard>(generation, uid);
                if (c.contains("image")) {
                    if (auto e = desfire->loadImage(imageFile(c.value("image", ""))); !e.empty())
                        throw Refusal(line, "card image: " + e);
                }
                card.model = std::move(desfire);
                // A type B card is the same DESFire model; only the parameters kept beside it make
                // placeCards() add it as type B.
                if (card.kind == "type-b") {
                    TypeBCard::Params params;
                    if (c.contains("pupi")) {
                        const Bytes pupi = hexBytes(c["pupi"], line, "\"pupi\"");
                        if (pupi.size() != 4)
                            throw Refusal(line, "\"pupi\" must be 4 bytes");
                        std::copy(pupi.begin(), pupi.end(), params.pupi.begin());
                    }
                    if (!c.value("cid", true))
                        params.fwiAdcFo &= 0xFE; // the card takes no CID
                    plan.typeB.emplace_back(firstCard + i, params);
                    // A single number becomes a list of one, so placeCards() can hand over a
                    // sequence in both cases. Left out, the slot is 1.
                    const nlohmann::json slot = c.value("slot", nlohmann::json(1));
                    if (slot.is_number_integer() && slot.get<int>() >= 1)
                        plan.typeBSlots[firstCard + i] = {slot.get<unsigned>()};
                    else if (slot.is_array() && !slot.empty())
                        plan.typeBSlots[firstCard + i] = slot.get<std::vector<unsigned>>();
                    else
                        throw Refusal(line, "\"slot\" must be a slot number or a list of them");
                }
            } else if (card.kind == "plus") {
                const int level = c.value("level", 3);
                if (level < 0 || level > 3)
                    throw Refusal(line, "a MIFARE Plus \"level\" is 0 to 3");
                auto plus = std::make_unique<MifarePlusCard>(uidOr({0x04, 0x31, 0x42, 0x53, 0x64, 0x75, 0x86}), level);
                const nlohmann::json keys = c.value("keys", nlohmann::json::object());
                for (const auto& [address, key] : keys.items()) {
                    const Bytes bytes = hexBytes(key, line, "a MIFARE Plus key");
                    if (bytes.size() != 16)
                        throw Refusal(line, "a MIFARE Plus key is 16 bytes");
                    MifarePlusCard::Key k{};
                    std::copy(bytes.begin(), bytes.end(), k.begin());
                    // Key addresses are JSON names in hexadecimal: "4000" is 0x4000. A name that
                    // is no number makes stoul throw, which is reported as a bad value.
                    plus->setKey(uint16_t(std::stoul(address, nullptr, 16)), k);
                }
                card.model = std::move(plus);
            } else if (card.kind == "sri") {
                // An SRI card has no model object; its chip id and UID are all the field is given.
                Plan::SriPlan sri{firstCard + i, uint8_t(c.value("chipId", 0x2A)), {0xD0, 0x02, 0x1A, 0, 0, 0, 0, 0x01}};
                if (!uid.empty()) {
                    if (uid.size() != 8)
                        throw Refusal(line, "an SRI \"uid\" is 8 bytes");
                    std::copy(uid.begin(), uid.end(), sri.uid.begin());
                }
                plan.sris.push_back(sri);
            } else {
                throw Refusal(line, "unknown card kind \"" + card.kind + "\"");
            }
            // Also done for an SRI card, whose model stays null, so that the later indexes still
            // match.
            plan.cards.push_back(std::move(card));
        }
        const nlohmann::json slots = json.value("slots", nlohmann::json::object());
        if (!slots.is_object())
            throw Refusal(lineOf(text, "\"slots\"", 0), "\"slots\" must be an object");
        const size_t slotsAt = text.find("\"slots\"");
        for (const auto& [name, file] : slots.items()) {
            const size_t line = lineOf(text, "\"" + name + "\"", 0, slotsAt);
            // Checked before the name is used: '0' to '3' minus '0' is the index into the arrays
            // of four.
            if (name.size() != 1 || name[0] < '0' || name[0] > '3')
                throw Refusal(line, "slot \"" + name + "\" is outside 0 to 3");
            if (file.is_object()) {
                if (!file.contains("atr"))
                    throw Refusal(line, "a contact card in slot " + name + " needs its \"atr\"");
                const Bytes atr = hexBytes(file["atr"], line, "\"atr\"");
                // 6D 00 is the ISO 7816 status for an instruction that is not supported.
                const Bytes reply = file.contains("reply") ? hexBytes(file["reply"], line, "\"reply\"")
                                                           : Bytes{0x6D, 0x00};
                plan.contacts[name[0] - '0'] = std::make_unique<ScriptedContactCard>(name[0] - '0', atr, reply);
                continue;
            }
            if (!file.is_string())
                throw Refusal(line, "slot " + name + " names no SAM image");
            auto sam = std::make_unique<MifareSamAV2>();
            // An empty name puts in a SAM with no image loaded.
            if (const std::string image = file.get<std::string>(); !image.empty())
                if (auto e = sam->loadImage(imageFile(image)); !e.empty())
                    throw Refusal(line, "SAM image: " + e);
            plan.sams[name[0] - '0'] = std::move(sam);
        }
    } catch (const Refusal& r) {
        // The specific types come before std::exception, which would otherwise catch them and lose
        // the line number.
        return refuse(r.line, r.what());
    } catch (const nlohmann::json::exception& e) {
        return refuse(1, e.what());
    } catch (const std::exception& e) {
        return refuse(1, std::string("bad value: ") + e.what());
    }
    return std::unique_ptr<TerminalRig>(new TerminalRig(plan));
}

// Lets guards of different types live in one list: the pointer forgets the type, but its deleter
// casts back to T, so the right destructor runs.
template <typename T>
static std::shared_ptr<void> keep(T* guard)
{
    return std::shared_ptr<void>(guard, [](void* p) { delete static_cast<T*>(p); });
}

TerminalRig::TerminalRig(Plan& plan) : m_chipKind(plan.chipKind), m_boardType(plan.boardType)
{
    auto& hooks = platform::hooks();
    // The guards are kept in m_hooks in the order they are set, and the destructor removes them in
    // reverse.
    m_hooks.push_back(keep(new platform::ScopedHook<std::optional<int>>(hooks.boardType, plan.boardType)));
    if (m_chipKind == 1) {
        m_rc663 = std::make_unique<Rc663>();
        m_rc663->attachField(&m_field);
        m_device = std::make_unique<LockedDevice>(*m_rc663, m_lock);
        m_hooks.push_back(keep(new platform::ScopedHook<platform::MifareBackend*>(hooks.mifare, m_device.get())));
    } else {
        // In the temporary folder the test runs with (TMPDIR, else /tmp).
        std::string pattern = (std::filesystem::temp_directory_path() / "terminal-rig-XXXXXX").string();
        // mkdtemp writes the name it chose over the XXXXXX, so it needs the string's own writable
        // buffer.
        if (const char* dir = mkdtemp(pattern.data()))
            m_dir = dir;
        m_as3911 = std::make_unique<As3911>(m_field);
        m_as3911->servePin(m_dir + "/gpio", true);
        m_spi = std::make_unique<SpiLink>(*m_as3911, m_lock);
        m_hooks.push_back(keep(new platform::ScopedEntry<std::string, platform::SpiBackend*>(
            hooks.spiDevices, "/dev/spidev3.0", m_spi.get())));
        const std::string gpio = m_dir + "/gpio";
        // Sends the reader's GPIO files to the rig's folder: "/sys/class/gpio/gpio7/value" becomes
        // m_dir + "/gpio/gpio7/value". Other paths pass unchanged. The folder name is captured by
        // value because the hook outlives this block.
        m_hooks.push_back(keep(new platform::ScopedHook<std::function<std::string(const std::string&)>>(
            hooks.filePath, [gpio](const std::string& path) {
                static const std::string prefix = "/sys/class/gpio";
                return path.compare(0, prefix.size(), prefix) == 0 ? gpio + path.substr(prefix.size()) : path;
            })));
    }
    // Has to come before placeCards(), which reads these members and not the plan.
    m_cards = std::move(plan.cards);
    m_typeB = std::move(plan.typeB);
    m_typeBSlots = std::move(plan.typeBSlots);
    for (const auto& sri : plan.sris)
        m_sris.emplace_back(sri.index, sri.chipId, sri.uid);
    placeCards();
    for (int slot = 0; slot < 4; ++slot) {
        m_sams[slot] = std::move(plan.sams[slot]);
        m_contacts[slot] = std::move(plan.contacts[slot]);
        // The cast gives both branches of the conditional the same pointer type.
        ContactCard* card = m_sams[slot] ? static_cast<ContactCard*>(m_sams[slot].get()) : m_contacts[slot].get();
        // A slot without a card gets no backend at all; insert() adds one if a SAM arrives later.
        if (!card)
            continue;
        m_slots[slot] = std::make_unique<SamSlot>(*card, m_lock);
        m_hooks.push_back(keep(new platform::ScopedEntry<int, platform::SmartCardBackend*>(
            hooks.smartCards, PLATFORM_SLOT[slot], m_slots[slot].get())));
    }
}

// Puts the scenario's cards into the field and notes the object the field returns for each. The
// field must be empty beforehand, or the cards would be in it twice; enter() calls leave() for
// that.
void TerminalRig::placeCards()
{
    for (size_t i = 0; i < m_cards.size(); ++i) {
        Card& card = m_cards[i];
        // The index links a card to its type B or SRI settings; a card found in neither list goes
        // in as type A. The SRI branch must not touch card.model, which is null there.
        auto typeB = std::find_if(m_typeB.begin(), m_typeB.end(), [i](const auto& p) { return p.first == i; });
        auto sri = std::find_if(m_sris.begin(), m_sris.end(), [i](const auto& p) { return std::get<0>(p) == i; });
        if (typeB != m_typeB.end()) {
            card.typeB = &m_field.addTypeB(*card.model, typeB->second);
            card.typeB->setSlotSequence(m_typeBSlots[i]);
        } else if (sri != m_sris.end()) {
            card.sri = &m_field.addSri(std::get<1>(*sri), std::get<2>(*sri));
        } else {
            card.typeA = &m_field.add(*card.model);
        }
    }
}

// Empties the field but keeps the card models, so placeCards() can bring them back with the state
// they have by then.
void TerminalRig::leave()
{
    std::lock_guard guard(m_lock);
    m_field.clear();
    // These point at what the field has just dropped.
    for (Card& card : m_cards)
        card.typeA = nullptr, card.typeB = nullptr, card.sri = nullptr;
}

// With an image, that DESFire card alone enters the field; without one, the scenario's cards
// return. Returns an empty string or what is wrong.
std::string TerminalRig::enter(const std::string& image)
{
    std::unique_ptr<DESFireCard> card;
    if (!image.empty()) {
        // Loaded before the lock is taken: a bad image leaves the field as it was, and the reader
        // is not held up while the file is read.
        card = std::make_unique<DESFireCard>();
        if (auto e = card->loadImage(imageFile(image)); !e.empty())
            return e;
    }
    std::lock_guard guard(m_lock);
    // Takes m_lock a second time on this thread, which is why the lock is recursive. The field is
    // cleared before m_imageCard is replaced, so the old card is out of it when it is destroyed.
    leave();
    if (card) {
        m_imageCard = std::move(card);
        m_field.add(*m_imageCard);
    } else {
        placeCards();
    }
    return {};
}

// The SAM stays in m_sams, so insert() without a file can put the same one back. A slot number out
// of range or a slot without a backend is ignored.
void TerminalRig::eject(int slot)
{
    std::lock_guard guard(m_lock);
    if (slot >= 0 && slot < 4 && m_slots[slot])
        m_slots[slot]->place(nullptr);
}

// With a file, a new SAM takes the slot; without one, the card the slot had comes back. Returns an
// empty string or what is wrong.
std::string TerminalRig::insert(int slot, const std::string& file)
{
    if (slot < 0 || slot >= 4)
        return "slot " + std::to_string(slot) + " is outside 0 to 3";
    std::unique_ptr<MifareSamAV2> sam;
    if (!file.empty()) {
        sam = std::make_unique<MifareSamAV2>();
        if (auto e = sam->loadImage(imageFile(file)); !e.empty())
            return e;
    }
    std::lock_guard guard(m_lock);
    if (sam) {
        // In a slot already in use this destroys the old SAM while the slot may still point at it.
        // The lock is held until place() below sets the new one, so the reader cannot use the old
        // pointer.
        m_sams[slot] = std::move(sam);
        // The scenario left this slot empty, so the platform gets its backend now, with the card
        // already in it.
        if (!m_slots[slot]) {
            m_slots[slot] = std::make_unique<SamSlot>(*m_sams[slot], m_lock);
            m_hooks.push_back(keep(new platform::ScopedEntry<int, platform::SmartCardBackend*>(
                platform::hooks().smartCards, PLATFORM_SLOT[slot], m_slots[slot].get())));
            return {};
        }
    }
    // A SAM goes before a contact card: once one was inserted over a scripted card, a later insert
    // without a file brings back the SAM.
    ContactCard* card = m_sams[slot] ? static_cast<ContactCard*>(m_sams[slot].get()) : m_contacts[slot].get();
    // Reached when no file was named for a slot that never held a card.
    if (!card || !m_slots[slot])
        return "slot " + std::to_string(slot) + " has no card in the scenario";
    m_slots[slot]->place(card);
    return {};
}

// The hooks go first, newest first, while the backends they name still exist. Then the AS3911
// model, which serves its pin in the temporary folder, and last the folder itself.
TerminalRig::~TerminalRig()
{
    while (!m_hooks.empty())
        m_hooks.pop_back();
    m_as3911.reset();
    // m_dir is set for the AS3911 alone, so an RC663 rig has nothing to remove.
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

// Null for a slot number out of range and for a slot with no SAM, a scripted contact card
// included. An ejected SAM is still returned, as the rig keeps it.
MifareSamAV2* TerminalRig::sam(int slot)
{
    return slot >= 0 && slot < 4 ? m_sams[slot].get() : nullptr;
}

} // namespace sim
