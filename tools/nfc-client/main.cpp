// nfc-client: a small command-line client of a contactless reader on a serial
// line (an Elatec TWN reader, or the payment terminal's reader over Z2151),
// for trying a reader by hand and for the run command's demonstration.
//
//   nfc-client [-b BAUD] [-v] DEVICE COMMAND [ARGUMENTS]
//
// Every step prints one line, "STEP: what was found"; a failed step prints
// "STEP: failed: " and the reason and the program exits 1. Bad arguments
// print the usage and exit 2.
#include "Common/NFCReader.h"
#include "Dedad/DedadDriver.h"
#include "Log.h"
#include "Protocols/DESFire.h"
#include "Protocols/MifareSAM.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int DefaultBaud = 115200;
constexpr int DefaultSearchMs = 500;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
// A reader that stops answering in the middle of a read can leave the line
// waiting for ever: the whole command gets this long (a package transfer
// and its installation longer).
constexpr unsigned CommandLimit = 120; // s
constexpr unsigned UpdateLimit = 600;  // s

const char* const USAGE =
    "Usage: nfc-client [-b BAUD] [-v] DEVICE COMMAND [ARGUMENTS]\n"
    "Commands:\n"
    "  info                                   the reader's identity\n"
    "  search [MS]                            the card in the field (waits MS, default 500)\n"
    "  sam SLOT [UNLOCK-KEY]                  powers the SAM on, unlocks it with the key\n"
    "  read-desfire AID FILE CARD-KEY SAM-SLOT SAM-KEY [UNLOCK-KEY]\n"
    "                                         reads a DESFire data file, the card key\n"
    "                                         authenticated through the SAM's key entry\n"
    "  update PACKAGE                         sends a package to the terminal\n"
    "Options:\n"
    "  -b BAUD   line speed to open the device at (default 115200)\n"
    "  -v        log the reader's traffic on standard error (-vv: more)\n"
    "Numbers are decimal or 0x-prefixed hex; AID is hex. UNLOCK-KEY is the\n"
    "SAM's lock/unlock key in hex, optionally after its key entry: [ENTRY:]HEX.\n";

// Two upper-case digits a byte, high half first and no separator: {0x04, 0xA1} gives "04A1", and
// no bytes give an empty string.
std::string hex(const Bytes& bytes)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

// Reads pairs of hex digits in either case. Empty text, an odd length or any other character gives
// nothing, so a caller never gets a partly read key.
std::optional<Bytes> parseHex(const std::string& text)
{
    if (text.empty() || text.size() % 2)
        return std::nullopt;
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        // Checked before stoul, which would take "+5" or " 5" as a number and throw on "zz".
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        out.push_back(uint8_t(std::stoul(pair, nullptr, 16)));
    }
    return out;
}

// A decimal or 0x-prefixed number no larger than `max`.
std::optional<unsigned long> parseNumber(const std::string& text, unsigned long max, int base = 0)
{
    // strtoul would accept a sign and negate in unsigned arithmetic, so a leading one is refused
    // here.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return std::nullopt;
    // With base 0 the prefix alone chooses hex: "0x1F" is 31, and "010" is ten, not octal eight. A
    // base given by the caller is used as it is. "0x" with nothing after it does not count as
    // prefixed and fails below, where the x is left over.
    const bool prefixed = base == 0 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = prefixed ? text.substr(2) : text;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(digits.c_str(), &end, prefixed ? 16 : (base ? base : 10));
    // The whole text has to be used up: "12ms" stops at the m and is refused. errno, cleared
    // before the call, shows a value too large for unsigned long.
    if (digits.empty() || *end || errno || value > max)
        return std::nullopt;
    return value;
}

// The key that unlocks a SAM and the number of its key entry, which stays 0 unless the text names
// one.
struct UnlockKey {
    uint8_t entry = 0;
    Bytes key;
};

// Splits at the first colon: "5:" and 32 hex digits give entry 5 with a 16-byte key, and the same
// digits alone give entry 0. The entry goes up to 255. An empty part on either side of the colon,
// or a key that is not 16 or 24 bytes long, refuses the whole text.
std::optional<UnlockKey> parseUnlockKey(const std::string& text)
{
    UnlockKey out;
    std::string keyText = text;
    if (const size_t colon = text.find(':'); colon != std::string::npos) {
        const auto entry = parseNumber(text.substr(0, colon), 0xFF);
        if (!entry)
            return std::nullopt;
        out.entry = uint8_t(*entry);
        keyText = text.substr(colon + 1);
    }
    const auto key = parseHex(keyText);
    if (!key || (key->size() != 16 && key->size() != 24))
        return std::nullopt;
    out.key = *key;
    return out;
}

// A type that is not in the table also reads "unknown"; the card line prints the number beside the
// name, so such types can still be told apart.
const char* tagTypeName(int type)
{
    static const std::map<int, const char*> NAMES{
        {NFC::Tag::ISO14443_4, "ISO 14443-4"},       {NFC::Tag::ISO14443B, "ISO 14443 B"},
        {NFC::Tag::MifareClassic1K, "Classic 1K"},   {NFC::Tag::MifareClassic4K, "Classic 4K"},
        {NFC::Tag::MifarePlus2K, "Plus 2K"},         {NFC::Tag::MifarePlus4K, "Plus 4K"},
        {NFC::Tag::MifareUltralight, "Ultralight"},  {NFC::Tag::MifareClassicMini, "Classic Mini"},
        {NFC::Tag::MifareDESFire, "DESFire"},        {NFC::Tag::Unknown, "unknown"},
    };
    const auto it = NAMES.find(type);
    return it == NAMES.end() ? "unknown" : it->second;
}

// One session with the reader: the steps of a command, each printing its line.
class Client {
public:
    Client(std::string device, int baud) : m_device(std::move(device)), m_baud(baud) {}
    // Hands the reader the maker of its driver; update() uses this form to keep hold of the
    // driver.
    Client(std::string device, int baud, NFC::Reader::DriverMaker maker)
        : m_device(std::move(device)), m_baud(baud), m_reader(std::move(maker))
    {
    }

    // Each step returns false after printing why it failed.
    bool open()
    {
        // No reason is given here: fail() prints the reader's error, or "no answer" when there is
        // none.
        if (!m_reader.open(m_device, m_baud))
            return fail("reader", "");
        std::printf("reader: %s %s, firmware %s, %d slots, device UID %s\n", m_reader.manufacturer().c_str(),
                    m_reader.model().c_str(), m_reader.firmware().c_str(), m_reader.numberOfSlots(),
                    m_reader.deviceUID().c_str());
        return true;
    }

    // Switches the field on, then waits up to timeoutMs for a card. When it returns null the
    // failure line has already been printed, so a caller only has to stop.
    std::shared_ptr<NFC::Tag> search(int timeoutMs)
    {
        if (!m_reader.enableRF()) {
            fail("field", "the reader did not switch the field on");
            return nullptr;
        }
        auto tag = m_reader.searchTag(timeoutMs);
        if (!tag) {
            fail("card", "no card answered within " + std::to_string(timeoutMs) + " ms");
            return nullptr;
        }
        std::printf("card: type %d (%s), UID %s, ATS %s\n", int(tag->type()), tagTypeName(tag->type()),
                    hex(tag->uid()).c_str(), tag->ats().empty() ? "none" : hex(tag->ats()).c_str());
        return tag;
    }

    // Powers the slot's SAM on and unlocks it when a key is given; `out` is
    // the SAM when it is a MIFARE SAM.
    bool sam(int slot, const std::optional<UnlockKey>& unlock, std::shared_ptr<NFC::MifareSAM>* out = nullptr)
    {
        // Slots count from 0: with 4 slots the last one is 3.
        if (slot >= m_reader.numberOfSlots())
            return fail("sam", "the reader has no slot " + std::to_string(slot));
        auto any = m_reader.turnOnSam(slot);
        if (!any)
            return fail("sam", "no SAM answered in slot " + std::to_string(slot));
        auto sam = std::dynamic_pointer_cast<NFC::MifareSAM>(any);
        // A SAM of another kind is good enough for a plain `sam` command, which shows its ATR. It
        // fails only when a key is to be used or the caller asked for the SAM. The check also
        // guarantees that `sam` is not null where it is unlocked below.
        if (!sam && (unlock || out))
            return fail("sam", "slot " + std::to_string(slot) + " holds no MIFARE SAM (ATR " + hex(any->atr()) + ")");
        if (unlock) {
            if (const auto e = sam->lockUnlock(unlock->key, unlock->entry, 0); e != 0)
                return fail("unlock", samError(e));
            std::printf("unlock: slot %d, key entry %d\n", slot, int(unlock->entry));
        }
        // Printed after any unlocking, so the line shows the state that later steps will meet.
        std::printf("sam: slot %d, %s, ATR %s\n", slot,
                    !sam ? "not a MIFARE SAM" : sam->unlocked() ? "MIFARE SAM, unlocked" : "MIFARE SAM, locked",
                    hex(any->atr()).c_str());
        if (out)
            *out = sam;
        return true;
    }

    // Needs an open reader and the SAM that sam() passed out. It finds the card, gives it the SAM,
    // selects the application, authenticates, asks for the file's settings and reads the file,
    // stopping at the first failure. The order matters: selecting a DESFire application drops an
    // earlier authentication, so it has to come before authenticate().
    bool readDESFire(uint32_t aid, uint8_t fileNo, uint8_t cardKey, const std::shared_ptr<NFC::MifareSAM>& sam,
                     uint8_t samKey)
    {
        const auto found = search(DefaultSearchMs);
        if (!found)
            return false;
        auto tag = std::dynamic_pointer_cast<NFC::DESFire>(found);
        if (!tag)
            return fail("card", "the card is not a DESFire card");
        tag->assignSAM(sam);
        // Room for six digits and the terminator: run() holds the AID to 0xFFFFFF, and 0x010203
        // prints as 010203 with its leading zero.
        char aidText[8];
        std::snprintf(aidText, sizeof aidText, "%06X", unsigned(aid));
        if (const auto e = tag->selectApplication(aid); e != NFC::DESFire::None)
            return fail("select", std::string("application ") + aidText + ": " + cardError(e));
        if (const auto e = tag->authenticate(cardKey, samKey); e != NFC::DESFire::None)
            return fail("authenticate", cardError(e));
        std::printf("authenticate: application %s, card key %d with SAM key entry %d\n", aidText, int(cardKey),
                    int(samKey));
        NFC::DESFire::FileSettings settings;
        if (const auto e = tag->getFileSettings(fileNo, settings); e != NFC::DESFire::None)
            return fail("read", "file " + std::to_string(fileNo) + " settings: " + cardError(e));
        // DESFire types 0 and 1 are standard and backup data files, read as plain bytes. Value and
        // record files start at 2 and are read with other commands.
        if (settings.fileType > 1)
            return fail("read", "file " + std::to_string(fileNo) + " is not a data file");
        Bytes data;
        // Offset 0 and the size the card has just reported ask for the whole file.
        if (const auto e = tag->readData(fileNo, 0, settings.fileSize, data); e != NFC::DESFire::None)
            return fail("read", "file " + std::to_string(fileNo) + ": " + cardError(e));
        std::printf("read: file %d, %zu bytes: %s\n", int(fileNo), data.size(), hex(data).c_str());
        return true;
    }

    // Packages go to the payment terminal only: its driver alone, without
    // the probe for other readers, so that its result can be reported.
    static int update(const std::string& device, int baud, const std::string& package)
    {
        // A second owner of the driver, filled in when the reader calls the maker, and therefore
        // used only after open() has succeeded. It is declared before the client because the maker
        // holds a reference to it.
        std::shared_ptr<DedadRemote::Driver> terminal;
        Client client(device, baud, [&terminal] {
            terminal = std::make_shared<DedadRemote::Driver>();
            return terminal;
        });
        if (!client.open())
            return ExitFailed;
        bool reboot = false;
        // Progress goes to the log at info level, which main sets from the first -v on, and so
        // stays apart from the step lines.
        const auto progress = [](int percent, int minutes, int seconds) {
            Log::info("update: %d%%, %d:%02d left", percent, minutes, seconds);
        };
        const bool done = client.m_reader.updateFirmware(package, reboot, progress);
        const int result = terminal->firmwareResult();
        // Does not go through fail(), so that a failure keeps the package, result and restart flag
        // on its line, as in "update: failed: notes.txt, result 7 (not a package), restart no".
        std::printf("update: %s%s, result %d%s, restart %s\n", done ? "" : "failed: ", package.c_str(), result,
                    resultText(result), reboot ? "yes" : "no");
        return done ? 0 : ExitFailed;
    }

private:
    // Prints the failure: the reader's error when this step recorded one,
    // else `reason`.
    bool fail(const char* step, const std::string& reason)
    {
        const NFC::Error& error = m_reader.error();
        // An error is new when its text differs from the one seen at the last failure. Without
        // this, an error left over from an earlier failure would be printed as the cause of this
        // one. The same text twice running counts as old, and `reason` is printed.
        const bool fresh = error.what() != m_reported;
        m_reported = error.what();
        std::string text = fresh && !error.what().empty() ? error.what() : reason;
        if (text.empty())
            text = "no answer";
        std::printf("%s: failed: %s\n", step, text.c_str());
        return false;
    }

    // The terminal's package results, as " (text)".
    static const char* resultText(int result)
    {
        static const std::map<int, const char*> TEXTS{
            {Z2151::ResultOK, ""},
            {Z2151::ResultOutOfRange, " (no reply)"},
            {Z2151::ResultTransferFailed, " (transfer failed)"},
            {Z2151::ResultNotAPackage, " (not a package)"},
            {Z2151::ResultInstallFailed, " (installation refused or failed)"},
            {Z2151::ResultRebootFailed, " (restart failed)"},
        };
        // A result that is not in the table gets no text; its number is on the line anyway.
        const auto it = TEXTS.find(result);
        return it == TEXTS.end() ? "" : it->second;
    }

    // Covers the card's own status bytes as well as the codes that the DESFire class adds. The
    // code follows the text in hex, so 0xF0 gives "file not found (0xF0)"; an unlisted one reads
    // "card status" and its number.
    static std::string cardError(int e)
    {
        static const std::map<int, const char*> TEXTS{
            {0x0C, "no change"},
            {0x0E, "out of EEPROM"},
            {0x1C, "illegal command"},
            {0x1E, "integrity error"},
            {0x40, "no such key"},
            {0x7E, "length error"},
            {0x9D, "permission denied"},
            {NFC::DESFire::ParameterError, "parameter error"},
            {0xA0, "application not found"},
            {0xA1, "application integrity error"},
            {NFC::DESFire::PermissionDenied, "authentication error"},
            {0xBE, "boundary error"},
            {0xC1, "card integrity error"},
            {0xCA, "command aborted"},
            {0xCD, "card disabled"},
            {0xCE, "count error"},
            {0xDE, "duplicate error"},
            {0xEE, "EEPROM error"},
            {0xF0, "file not found"},
            {0xF1, "file integrity error"},
            {NFC::DESFire::InvalidArgument, "invalid argument, nothing sent"},
            {NFC::DESFire::RndAMismatch, "the card's RndA does not match"},
            {NFC::DESFire::CMACMismatch, "CMAC mismatch"},
            {NFC::DESFire::SAMError, "the SAM refused (is it unlocked?)"},
            {NFC::DESFire::Timeout, "no answer from the card"},
            {NFC::DESFire::InvalidResponseSize, "answer of the wrong size"},
        };
        const auto it = TEXTS.find(e);
        // Large enough for any 32-bit value: a negative code is printed as unsigned, with eight
        // digits at most.
        char code[24];
        std::snprintf(code, sizeof code, " (0x%02X)", unsigned(e));
        return (it == TEXTS.end() ? std::string("card status") : std::string(it->second)) + code;
    }

    // Adds the code in at least four hex digits to the SAM class's own text: 0x1E shows as
    // (0x001E).
    static std::string samError(int e)
    {
        char code[16];
        std::snprintf(code, sizeof code, " (0x%04X)", unsigned(e));
        return NFC::MifareSAM::errorToStr(e) + code;
    }

    std::string m_device;
    int m_baud;
    NFC::Reader m_reader;
    // The reader's error text as of the last failure, which fail() compares with the present one.
    std::string m_reported;
};

// Runs as a signal handler, perhaps in the middle of a printf, so it keeps to write and _exit,
// which are async-signal-safe. _exit runs no destructors and flushes no stdio buffer; the lines of
// finished steps are out already because main makes stdout line-buffered.
void onTimeLimit(int)
{
    static const char TEXT[] = "nfc-client: failed: the reader stopped answering\n";
    (void)!::write(STDOUT_FILENO, TEXT, sizeof TEXT - 1);
    ::_exit(ExitFailed);
}

// Returns the exit status, so that callers can write `return usage(...)`. Everything goes to
// standard error, which leaves standard output to the step lines.
int usage(const char* complaint = nullptr)
{
    if (complaint)
        std::fprintf(stderr, "nfc-client: %s\n", complaint);
    std::fputs(USAGE, stderr);
    return ExitUsage;
}

// The arguments of one command, checked before the reader is opened.
struct Command {
    std::string name;
    std::vector<std::string> args;
};

// How many arguments a command takes after its name, at least and at most.
struct Spec {
    const char* name;
    size_t minArgs;
    size_t maxArgs;
};

// main checks the argument count against this table, and run() relies on it when it reads a[0] to
// a[4] unchecked; change the two together. The optional last argument of `sam` and `read-desfire`
// is the unlock key. A name added here without a branch in run() would behave as `info`.
constexpr Spec COMMANDS[] = {
    {"info", 0, 0}, {"search", 0, 1}, {"sam", 1, 2}, {"read-desfire", 5, 6}, {"update", 1, 1},
};

// Parses numbers and keys before opening the reader, so a bad one ends in the usage with nothing
// sent. Each && chain stops at the first failed step, which has printed its own line, and gives
// exit status 1.
int run(const std::string& device, int baud, const Command& c)
{
    Client client(device, baud);
    const auto& a = c.args;
    if (c.name == "search") {
        // The longest wait, 60000 ms, is half of CommandLimit and leaves the other 60 s for
        // opening the reader.
        const auto ms = a.empty() ? std::optional<unsigned long>(DefaultSearchMs) : parseNumber(a[0], 60000);
        if (!ms)
            return usage("search: MS is a number of milliseconds up to 60000");
        return client.open() && client.search(int(*ms)) ? 0 : ExitFailed;
    }
    if (c.name == "sam") {
        const auto slot = parseNumber(a[0], 255);
        // An empty result means either no key or a bad one; the argument count tells them apart,
        // so only a bad key is refused.
        const auto key = a.size() > 1 ? parseUnlockKey(a[1]) : std::nullopt;
        if (!slot || (a.size() > 1 && !key))
            return usage("sam: SLOT is a number, UNLOCK-KEY [ENTRY:] and 16 or 24 bytes in hex");
        return client.open() && client.sam(int(*slot), key) ? 0 : ExitFailed;
    }
    if (c.name == "read-desfire") {
        // The AID is read in base 16 even without a prefix: "010203" is 0x010203, and three bytes
        // is the most it can have. The limits on the next lines also keep the narrowing casts
        // below from losing bits.
        const auto aid = parseNumber(a[0], 0xFFFFFF, 16);
        const auto file = parseNumber(a[1], 31);
        const auto cardKey = parseNumber(a[2], 13);
        const auto slot = parseNumber(a[3], 255);
        const auto samKey = parseNumber(a[4], 255);
        const auto key = a.size() > 5 ? parseUnlockKey(a[5]) : std::nullopt;
        if (!aid || !file || !cardKey || !slot || !samKey || (a.size() > 5 && !key))
            return usage("read-desfire: AID (hex), FILE (0-31), CARD-KEY (0-13), SAM-SLOT, SAM-KEY, [UNLOCK-KEY]");
        std::shared_ptr<NFC::MifareSAM> sam;
        // Passing &sam makes sam() insist on a MIFARE SAM, so readDESFire() never gets a null one.
        return client.open() && client.sam(int(*slot), key, &sam) &&
                       client.readDESFire(uint32_t(*aid), uint8_t(*file), uint8_t(*cardKey), sam, uint8_t(*samKey))
                   ? 0
                   : ExitFailed;
    }
    if (c.name == "update")
        return Client::update(device, baud, a[0]);
    return client.open() ? 0 : ExitFailed; // info
}

} // namespace

int main(int argc, char** argv)
{
    int baud = DefaultBaud;
    int verbosity = 0;
    // Silences getopt's own message, since usage() prints one.
    opterr = 0;
    // The leading + stops option parsing at DEVICE. Without it glibc would look for options among
    // the command's arguments too, and take a "-1" there as one.
    for (int option; (option = getopt(argc, argv, "+b:vh")) != -1;) {
        switch (option) {
        case 'b': {
            const auto value = parseNumber(optarg, 4000000);
            if (!value || *value == 0)
                return usage("-b: BAUD is a line speed such as 115200");
            baud = int(*value);
            break;
        }
        case 'v':
            ++verbosity;
            break;
        case 'h':
            std::fputs(USAGE, stdout);
            return 0;
        default:
            return usage("unknown option or missing value");
        }
    }
    if (argc - optind < 2)
        return usage();
    // optind now points at DEVICE, so the command's own arguments begin two places further on.
    Command command{argv[optind + 1], {argv + optind + 2, argv + argc}};
    const Spec* spec = nullptr;
    for (const Spec& s : COMMANDS)
        if (command.name == s.name)
            spec = &s;
    if (!spec)
        return usage(("unknown command '" + command.name + "'").c_str());
    if (command.args.size() < spec->minArgs || command.args.size() > spec->maxArgs)
        return usage((command.name + ": wrong number of arguments").c_str());

    Log::open("nfc-client", verbosity > 0, false);
    Log::setLevel(verbosity == 0 ? Log::Error : verbosity == 1 ? Log::Info : Log::Debug);
    // Into a pipe or a file stdout would be fully buffered; by lines, each step shows as soon as
    // it is done and is not lost when onTimeLimit() leaves through _exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Set before the alarm, as SIGALRM would otherwise end the program without a message, and
    // before run(), so that time spent opening the device counts too.
    std::signal(SIGALRM, onTimeLimit);
    ::alarm(command.name == "update" ? UpdateLimit : CommandLimit);
    return run(argv[optind], baud, command);
}
