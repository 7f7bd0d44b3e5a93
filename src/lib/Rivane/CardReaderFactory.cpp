/*
 * Chooses the card reader for a detected tag and builds it by template name. create() branches on
 * the tag type: for DESFire the application ids on the card are looked up in the configured map,
 * for Ultralight the card's answer to a version request gives the name, which must then be in the
 * configured list. Both paths end in createFromTemplateName(), which fetches a maker from a shared
 * table and calls it. registerTemplate() changes that table at run time, so one mutex guards both.
 * A card that cannot be matched gives a null pointer.
 */
#include "CardReaderFactory.h"

#include "Cards/KavrelDES/CardReader.h"
#include "Cards/KavrelLUC/CardReader.h"
#include "Cards/Ombel/CardReader.h"
#include "Cards/UlvoDESv1/CardReader.h"
#include "Cards/UlvoDESv2/CardReader.h"
#include "Cards/UlvoDESv3/CardReader.h"
#include "Cards/UlvoLUC/CardReader.h"
#include "Cards/UlvoLUCv2/CardReader.h"
#include "Protocols/DESFire.h"
#include "Protocols/Ultralight.h"
#include "RFIDConfig.h"
#include "String.h"

#include <algorithm>
#include <cstdarg>
#include <mutex>

namespace RFID {

namespace {

// A function-local static is built on first use, so a template registered during another unit's
// static initialisation already finds a working mutex.
std::mutex& tableMutex()
{
    static std::mutex mutex;
    return mutex;
}

// For makers that take a single SAM: the first of the list, or null when the list is empty, which
// is not treated as an error here.
std::shared_ptr<NFC::SAM> firstSam(const CardReaderFactory::SAMList& sams)
{
    return sams.empty() ? nullptr : sams.front();
}

} // namespace

// Hands out the table itself, not a copy. Only its first construction is thread-safe by the
// language; callers must hold tableMutex() for as long as they use the reference or an iterator
// into it.
std::map<std::string, CardReaderFactory::Maker>& CardReaderFactory::templates()
{
    // The layouts built into the program.
    static std::map<std::string, Maker> table{
        {"UlvoDESv1",
         [](std::shared_ptr<NFC::Tag> tag, const SAMList& sams, unsigned) {
             return UlvoDESv1::CardReader::make(std::move(tag), firstSam(sams));
         }},
        {"UlvoDESv2",
         [](std::shared_ptr<NFC::Tag> tag, const SAMList& sams, unsigned application) {
             // An id of 0 means that none was given and selects the default. The DESFire path
             // passes the id it found on the card, the Ultralight path passes 0.
             return UlvoDESv2::CardReader::make(std::move(tag), firstSam(sams),
                                                application ? application : UlvoDESv2::CardReader::DefaultApplication);
         }},
        {"Ombel", [](std::shared_ptr<NFC::Tag> tag, const SAMList& sams,
                     unsigned) { return std::make_shared<Ombel::CardReader>(std::move(tag), sams); }},
        {"UlvoDESv3",
         [](std::shared_ptr<NFC::Tag> tag, const SAMList& sams, unsigned application) {
             return std::make_shared<UlvoDESv3::CardReader>(
                 std::move(tag), firstSam(sams), application ? application : UlvoDESv3::CardReader::DefaultApplication);
         }},
        {"UlvoLUC", [](auto tag, const SAMList& sams, unsigned) { return std::make_shared<UlvoLUC::CardReader>(tag, sams); }},
        {"UlvoLUCv2", [](auto tag, const SAMList& sams, unsigned) { return std::make_shared<UlvoLUCv2::CardReader>(tag, sams); }},
        {"KavrelDES", [](auto tag, const SAMList& sams, unsigned) { return KavrelDES::CardReader::make(tag, firstSam(sams)); }},
        {"KavrelLUC", [](auto tag, const SAMList& sams, unsigned) { return std::make_shared<KavrelLUC::CardReader>(tag, sams); }},
    };
    return table;
}

// Needs no lock, as the map is const once built. registerTemplate() does not touch it: a template
// added at run time has no entry here, and a built-in one that was removed keeps its entry.
const std::map<std::string, const CardFields*>& CardReaderFactory::builtInFields()
{
    static const std::map<std::string, const CardFields*> fields{
        {"UlvoDESv1", &UlvoDESv1::CardReader::cardFields()}, {"UlvoDESv2", &UlvoDESv2::CardReader::cardFields()},
        {"Ombel", &Ombel::CardReader::cardFields()},         {"UlvoDESv3", &UlvoDESv3::CardReader::cardFields()},
        {"UlvoLUC", &UlvoLUC::CardReader::cardFields()},     {"UlvoLUCv2", &UlvoLUCv2::CardReader::cardFields()},
        {"KavrelDES", &KavrelDES::CardReader::cardFields()}, {"KavrelLUC", &KavrelLUC::CardReader::cardFields()},
    };
    return fields;
}

void CardReaderFactory::registerTemplate(const std::string& name, Maker maker)
{
    std::lock_guard lock(tableMutex());
    // A maker replaces an existing one of the same name, built-in ones included. An empty maker
    // removes the name, and removing an unknown name does nothing.
    if (maker)
        templates()[name] = std::move(maker);
    else
        templates().erase(name);
}

// The arguments follow printf rules unchecked, so callers pass c_str() for strings and cast sizes
// to int for %d.
void CardReaderFactory::log(Log::Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, "[RFIDCardReaderFactory] ", format, args);
    va_end(args);
}

std::shared_ptr<CardReader> CardReaderFactory::create(const Config& config, std::shared_ptr<NFC::Tag> tag,
                                                      const SAMList& sams)
{
    // The tag must not be null, since its type is read at once. The type only picks the path; each
    // path then confirms by a cast that the object has the matching class.
    switch (tag->type()) {
    case NFC::Tag::MifareUltralight:
        return processUltralightCard(config.ultralightCardTemplates(), tag, sams);
    case NFC::Tag::MifareDESFire:
        return processDESFireCard(config.desfireCardTemplates(), tag, sams);
    default:
        log(Log::Error, "ERROR: Card type is not supported : %d", static_cast<int>(tag->type()));
        return nullptr;
    }
}

std::shared_ptr<CardReader> CardReaderFactory::processDESFireCard(const std::map<int32_t, std::string>& map,
                                                                  std::shared_ptr<NFC::Tag> tag, const SAMList& sams)
{
    log(Log::Info, "Detected DESFire card");
    const auto desfire = std::dynamic_pointer_cast<NFC::DESFire>(tag);
    if (!desfire) {
        log(Log::Warning, "Not a DESFire card.");
        return nullptr;
    }
    std::vector<uint32_t> ids;
    const NFC::DESFire::Error result = desfire->getApplicationIDs(ids);
    if (result != 0) {
        log(Log::Error, "ERROR: Could not read application IDs : %s", desfire->errorstr(result).c_str());
        return nullptr;
    }
    log(Log::Info, "Application IDs found : %d", static_cast<int>(ids.size()));
    if (ids.empty()) {
        log(Log::Error, "ERROR: This is an empty card");
        return nullptr;
    }
    // Returns a pointer into the map, or null for an id without a template. The map has signed
    // keys, hence the cast; DESFire ids have 24 bits, so it cannot change their value.
    const auto templateOf = [&map](uint32_t id) {
        const auto it = map.find(static_cast<int32_t>(id));
        return it == map.end() ? nullptr : &it->second;
    };
    // Logs the whole list before choosing, so that the log also shows applications without a
    // template.
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string* name = templateOf(ids[i]);
        log(Log::Info, "   [%d] %06x : %s", static_cast<int>(i + 1), ids[i], name ? name->c_str() : "");
    }
    // The card's order decides, not the map's: with ids 0x10, 0x20, 0x30 on the card and templates
    // for 0x20 and 0x30, 0x20 is taken. If its maker is missing, the null is returned and 0x30 is
    // not tried.
    for (const uint32_t id : ids) {
        if (const std::string* name = templateOf(id)) {
            log(Log::Info, "Processing App ID   : %06x", id);
            return createFromTemplateName(*name, tag, sams, id);
        }
    }
    log(Log::Warning, "WARN: No supported applications found.");
    return nullptr;
}

std::shared_ptr<CardReader> CardReaderFactory::processUltralightCard(const std::vector<std::string>& allowed,
                                                                     std::shared_ptr<NFC::Tag> tag,
                                                                     const SAMList& sams)
{
    const auto ultralight = std::dynamic_pointer_cast<NFC::Ultralight>(tag);
    if (!ultralight) {
        log(Log::Warning, "Not an Ultralight card");
        return nullptr;
    }
    std::string name;
    std::vector<uint8_t> version;
    // The version request tells the chips apart: a card that answers is handled as EV1, and any
    // error counts as Ultralight C.
    if (ultralight->getVersion(version) == NFC::Ultralight::Error::None) {
        log(Log::Info, "Detected Ultralight EV1 card.");
        name = UlvoLUCv2::CardReader::readCardVersion(*ultralight) == 2 ? "UlvoLUCv2" : "UlvoLUC";
    } else {
        log(Log::Info, "Detected Ultralight C card.");
        name = "KavrelLUC";
        // The refused command halted the card: select it again.
        int type = 0;
        std::vector<uint8_t> uid;
        std::vector<uint8_t> ats;
        // Has to happen before a reader is made, which would otherwise face a halted card. Only
        // the selection matters: type, uid and ats are discarded, and without an ISO 14443 layer
        // or driver the step is skipped.
        if (const auto iso = tag->iso14443(); iso && iso->driver())
            iso->driver()->searchTag(type, uid, ats, 0);
    }
    // An empty list allows nothing.
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        log(Log::Error, "ERROR: Card template not allowed : %s", name.c_str());
        return nullptr;
    }
    return createFromTemplateName(name, tag, sams, 0);
}

std::shared_ptr<CardReader> CardReaderFactory::createFromTemplateName(const std::string& name,
                                                                      std::shared_ptr<NFC::Tag> tag,
                                                                      const SAMList& sams, unsigned application)
{
    log(Log::Info, "Using template name : %s", name.c_str());
    Maker maker;
    {
        // The maker is copied under the lock and called after its release. The mutex is not
        // recursive, so a maker that called registerTemplate() would otherwise deadlock, and the
        // copy stays valid if the entry is removed meanwhile.
        std::lock_guard lock(tableMutex());
        const auto it = templates().find(name);
        if (it == templates().end())
            return nullptr;
        maker = it->second;
    }
    return maker(std::move(tag), sams, application);
}

} // namespace RFID
