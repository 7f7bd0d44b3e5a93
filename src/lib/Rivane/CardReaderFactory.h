#pragma once
// Chooses the card layout of a card (by tag type, DESFire applications or
// the Ultralight layout version) and makes its reader from the template
// table, which maps template names to reader makers. Stateless apart from
// the table; used on the card engine's thread.
#include "Common/NFCSam.h"
#include "Common/NFCTag.h"
#include "Log.h"
#include "RFIDCardReader.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RFID {

class Config;

class CardReaderFactory {
public:
    using SAMList = std::vector<std::shared_ptr<NFC::SAM>>;
    // Makes a layout reader for the tag with the engine's SAMs and the
    // application number (0: the layout's default).
    using Maker = std::function<std::shared_ptr<CardReader>(std::shared_ptr<NFC::Tag>, const SAMList&,
                                                            unsigned application)>;

    static std::shared_ptr<CardReader> create(const Config& config, std::shared_ptr<NFC::Tag> tag,
                                              const SAMList& sams);
    // Exact, case-sensitive name; an unknown name gives an empty pointer.
    static std::shared_ptr<CardReader> createFromTemplateName(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                                              const SAMList& sams, unsigned application);
    static std::shared_ptr<CardReader> processDESFireCard(const std::map<int32_t, std::string>& templates,
                                                          std::shared_ptr<NFC::Tag> tag, const SAMList& sams);
    static std::shared_ptr<CardReader> processUltralightCard(const std::vector<std::string>& templates,
                                                             std::shared_ptr<NFC::Tag> tag, const SAMList& sams);

    // Adds a template (or replaces the one of that name); an empty maker
    // removes it.
    static void registerTemplate(const std::string& name, Maker maker);

    // The card data fields of each layout built into the program, by its
    // template's name.
    static const std::map<std::string, const CardFields*>& builtInFields();

    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    static std::map<std::string, Maker>& templates();
};

} // namespace RFID
