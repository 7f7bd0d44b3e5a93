#include "modem/CellularModem.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <stdexcept>

namespace sim {

namespace {

std::string lower(std::string text)
{
    bool quoted = false;
    for (auto& c : text) {
        if (c == '"')
            quoted = !quoted;
        else if (!quoted)
            c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A fault's command names the command word: "at+qgps" is "at+qgps",
// "at+qgps=…" and "at+qgps?", not "at+qgpsend"; empty names every command.
bool names(const std::string& fault, const std::string& command)
{
    if (fault.empty() || command == fault)
        return true;
    return startsWith(command, fault) && (command[fault.size()] == '=' || command[fault.size()] == '?');
}

// The comma-separated arguments behind "=", quotes kept.
std::vector<std::string> arguments(const std::string& text)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (char c : text) {
        if (c == '"')
            quoted = !quoted;
        if (c == ',' && !quoted)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

std::optional<int> number(const std::string& text)
{
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return std::nullopt;
    return std::atoi(text.c_str());
}

std::optional<std::string> quoted(const std::string& text)
{
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return std::nullopt;
    return text.substr(1, text.size() - 2);
}

// "agps.bin" lives in UFS; "RAM:x" keeps its storage.
std::string fullName(const std::string& name)
{
    for (const char* storage : {"UFS:", "RAM:", "SD:"})
        if (startsWith(name, storage))
            return name;
    return "UFS:" + name;
}

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d,%H:%M:%S", &tm);
    return text;
}

const char* const NoXtraStart = "1980/01/06,00:00:00";

} // namespace

ModemPersonality personalityOf(ModemModel model)
{
    switch (model) {
    case ModemModel::EC25:
        return {model, "Quectel", "EC25", "866758040123456", "EC25EFAR06A06M4G", false};
    case ModemModel::UC20:
        return {model, "Quectel", "UC20", "861075020654321", "UC20GQBR03A12E1G", false};
    case ModemModel::SIM7100:
        return {model, "SIMCOM INCORPORATED", "SIMCOM_SIM7100E", "862107030987654", "4534B03SIM7100E", true};
    }
    throw std::logic_error("unknown modem");
}

std::optional<ModemModel> modelNamed(const std::string& name)
{
    if (name == "EC25")
        return ModemModel::EC25;
    if (name == "UC20")
        return ModemModel::UC20;
    if (name == "SIM7100")
        return ModemModel::SIM7100;
    return std::nullopt;
}

uint16_t fileChecksum(const std::string& bytes)
{
    uint16_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        const unsigned high = static_cast<unsigned char>(bytes[i]);
        const unsigned low = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        sum ^= uint16_t(high << 8 | low);
    }
    return sum;
}

CellularModem::CellularModem(Options options)
    : m_options(std::move(options)), m_personality(personalityOf(m_options.model))
{
    if (m_options.atMaster >= 0) {
        m_master = m_options.atMaster;
        m_atPath = m_options.atLink;
    } else {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        m_atPath = ptsname(m_master);
        // Kept open: the master never sees a hang-up between the program's opens.
        m_slave = open(m_atPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        tcgetattr(m_slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(m_slave, TCSANOW, &raw);
        if (!m_options.atLink.empty()) {
            unlink(m_options.atLink.c_str());
            if (symlink(m_atPath.c_str(), m_options.atLink.c_str()) != 0)
                throw std::runtime_error("cannot link " + m_options.atLink);
            m_atPath = m_options.atLink;
        }
    }
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("no pipe");
    GnssReceiver::Options gnss;
    gnss.rateHz = m_options.rateHz;
    gnss.link = m_options.gnssLink;
    gnss.silent = true;
    m_gnss = std::make_unique<GnssReceiver>(m_options.track, gnss);
    m_thread = std::thread([this] { run(); });
}

CellularModem::~CellularModem()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    [[maybe_unused]] const ssize_t n = write(m_wake[1], "x", 1);
    m_thread.join();
    m_gnss.reset();
    if (m_options.atMaster < 0 && !m_options.atLink.empty())
        unlink(m_options.atLink.c_str());
    close(m_wake[0]);
    close(m_wake[1]);
    if (m_slave >= 0)
        close(m_slave);
    close(m_master);
}

void CellularModem::setModel(ModemModel model)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_personality = personalityOf(model);
}

ModemPersonality CellularModem::personality() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_personality;
}

void CellularModem::addFault(ModemFault fault)
{
    std::lock_guard<std::mutex> lock(m_lock);
    fault.command = lower(fault.command);
    m_faults.push_back(std::move(fault));
}

void CellularModem::setWrongModel(const std::string& model)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_wrongModel = model;
}

void CellularModem::setBadChecksum(bool bad)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_badChecksum = bad;
}

void CellularModem::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_faults.clear();
    m_attempts.clear();
    m_wrongModel.clear();
    m_badChecksum = false;
    m_urcInCommand.clear();
}

void CellularModem::sendUrc(const std::string& line, bool inCommand)
{
    if (inCommand) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_urcInCommand.push_back(line);
        return;
    }
    writeRaw("\r\n" + line + "\r\n");
}

std::vector<std::string> CellularModem::commandLog() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_log;
}

void CellularModem::clearLog()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_log.clear();
}

bool CellularModem::waitForCommands(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_logged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_log.size() >= count; });
}

bool CellularModem::receiverOn() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_receiverOn;
}

bool CellularModem::echo() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_echo;
}

std::map<std::string, std::string> CellularModem::files() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_files;
}

void CellularModem::putFile(const std::string& name, const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_files[fullName(name)] = bytes;
    m_corrupt.erase(fullName(name));
}

void CellularModem::setXtraData(int minutes, const std::string& start)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_xtraMinutes = minutes;
    m_xtraStart = start;
}

void CellularModem::run()
{
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        poll(fds, 2, 200);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stop)
                return;
        }
        const ssize_t n = read(m_master, buffer, sizeof buffer);
        if (n > 0)
            handleBytes(buffer, size_t(n));
        else if (n < 0 && errno == EIO)
            usleep(50 * 1000); // a handed-over master with nobody on the line
    }
}

void CellularModem::handleBytes(const char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (m_uploading) {
            // The line feed of the command's own line ending is no data.
            if (m_uploadData.empty() && m_skipLineFeed && data[i] == '\n') {
                m_skipLineFeed = false;
                continue;
            }
            m_skipLineFeed = false;
            const size_t take = std::min(size - i, m_uploadSize - m_uploadData.size());
            m_uploadData.append(data + i, take);
            i += take - 1;
            if (m_uploadData.size() == m_uploadSize) {
                m_uploading = false;
                writeAnswer(uploadDone(), false);
            }
            continue;
        }
        const char c = data[i];
        if (c == '\r') {
            const std::string line = m_input;
            m_input.clear();
            if (!line.empty())
                handleLine(line);
        } else if (c != '\n' || !m_input.empty()) {
            m_input += c;
        }
    }
}

void CellularModem::handleLine(const std::string& line)
{
    bool echo;
    bool silent = false, split = false;
    int late = 0;
    std::optional<Answer> forced;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_log.push_back(line);
        m_logged.notify_all();
        echo = m_echo;
        const std::string command = lower(line);
        for (const auto& fault : m_faults) {
            if (!names(fault.command, command))
                continue;
            switch (fault.kind) {
            case ModemFault::Silent: silent = true; break;
            case ModemFault::Late: late = fault.value; break;
            case ModemFault::Split: split = true; break;
            case ModemFault::Error: forced = error(100); break;
            case ModemFault::SucceedAt:
                if (++m_attempts[fault.command] < fault.value)
                    forced = error(100);
                break;
            }
        }
    }
    if (silent)
        return; // a hung modem: not even the echo
    if (echo)
        writeRaw(line + "\r");
    Answer answer;
    if (forced) {
        answer = *forced;
    } else {
        std::lock_guard<std::mutex> lock(m_lock);
        answer = dispatch(line);
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        answer.lines.insert(answer.lines.end(), m_urcInCommand.begin(), m_urcInCommand.end());
        m_urcInCommand.clear();
    }
    if (late > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(late));
    writeAnswer(answer, split);
}

CellularModem::Answer CellularModem::error(int code) const
{
    if (m_cmee == 0)
        return {{}, "ERROR"};
    if (m_cmee == 1)
        return {{}, "+CME ERROR: " + std::to_string(code)};
    return {{}, "+CME ERROR: " + errorText(code)};
}

std::string CellularModem::errorText(int code) const
{
    static const std::map<int, std::string> texts = {
        {3, "operation not allowed"},   {4, "operation not supported"}, {50, "Incorrect parameters"},
        {100, "unknown"},               {400, "Invalid input value"},   {405, "File not found"},
        {407, "File already existed"},  {501, "Invalid parameter(s)"},   {502, "Operation not supported"},
        {504, "Session is ongoing"},    {505, "Session not active"},     {549, "Unknown error"},
    };
    const auto found = texts.find(code);
    return found == texts.end() ? std::to_string(code) : found->second;
}

// One command line, the state locked. Commands are matched in lower case
// outside quotes.
CellularModem::Answer CellularModem::dispatch(const std::string& line)
{
    const Answer ok{{}, "OK"};
    const std::string command = lower(line);
    const size_t equals = command.find('=');
    const std::string word = command.substr(0, equals);
    const std::vector<std::string> args = equals == std::string::npos ? std::vector<std::string>{}
                                                                      : arguments(command.substr(equals + 1));
    const bool quectel = m_personality.model != ModemModel::SIM7100;
    const auto& p = m_personality;

    // V.250 and 3GPP TS 27.007.
    if (command == "at")
        return ok;
    if (word == "ate" || word == "ate0" || word == "ate1") {
        m_echo = command == "ate1";
        return ok;
    }
    if (word == "at+cmee" && args.size() == 1) {
        const auto n = number(args[0]);
        if (!n || *n > 2)
            return error(50);
        m_cmee = *n;
        return ok;
    }
    if (command == "at+cmee?")
        return {{"+CMEE: " + std::to_string(m_cmee)}, "OK"};
    if (command == "at+cgmi" || command == "at+gmi")
        return {{p.manufacturer}, "OK"};
    if (command == "at+cgmm" || command == "at+gmm")
        return {{m_wrongModel.empty() ? p.modelText : m_wrongModel}, "OK"};
    if (command == "at+cgmr" || command == "at+gmr")
        return {{(p.revisionPrefix ? "+CGMR: " : "") + p.revision}, "OK"};
    if (command == "at+cgsn" || command == "at+gsn")
        return {{p.imei}, "OK"};
    if (command == "ati")
        return {{p.manufacturer, m_wrongModel.empty() ? p.modelText : m_wrongModel, "Revision: " + p.revision}, "OK"};

    if (!quectel) {
        // SIMCOM GNSS.
        if (word == "at+cgps" && !args.empty() && args.size() <= 2) {
            const auto on = number(args[0]);
            const auto mode = args.size() == 2 ? number(args[1]) : std::optional<int>(1);
            if (!on || *on > 1 || !mode || *mode < 1 || *mode > 3 || bool(*on) == m_receiverOn)
                return {{}, "ERROR"};
            setReceiver(*on == 1);
            return ok;
        }
        if (command == "at+cgps?")
            return {{"+CGPS: " + std::to_string(m_receiverOn) + ",1"}, "OK"};
        if (word == "at+cgpshor" && args.size() == 1 && number(args[0]))
            return ok;
        return {{}, "ERROR"};
    }

    // Quectel GNSS.
    if (word == "at+qgps" && !args.empty() && args.size() <= 5) {
        for (const auto& a : args)
            if (!number(a))
                return error(501);
        if (m_receiverOn)
            return error(504);
        setReceiver(true);
        return ok;
    }
    if (command == "at+qgpsend") {
        if (!m_receiverOn)
            return error(505);
        setReceiver(false);
        return ok;
    }
    if (command == "at+qgps?")
        return {{"+QGPS: " + std::to_string(m_receiverOn)}, "OK"};
    if (word == "at+qgpscfg" && !args.empty() && args.size() <= 2) {
        static const std::vector<std::string> ec25 = {"gpsnmeatype", "glonassnmeatype", "galileonmeatype",
                                                       "beidounmeatype", "gsvextnmeatype", "gnssconfig", "autogps"};
        static const std::vector<std::string> uc20 = {"gpsnmeatype", "glonassnmeatype", "glonassenable", "autogps"};
        const auto& known = p.model == ModemModel::UC20 ? uc20 : ec25;
        const auto name = quoted(args[0]);
        if (!name || std::find(known.begin(), known.end(), *name) == known.end())
            return error(501);
        if (args.size() == 1)
            return {{"+QGPSCFG: \"" + *name + "\"," + std::to_string(m_gnssConfig[*name])}, "OK"};
        const auto value = number(args[1]);
        if (!value)
            return error(501);
        m_gnssConfig[*name] = *value;
        return ok;
    }
    if (word == "at+qgpsxtra" && args.size() == 1) {
        const auto n = number(args[0]);
        if (!n || *n > 1)
            return error(501);
        m_xtraEnable = *n;
        return ok;
    }
    if (command == "at+qgpsxtra?")
        return {{"+QGPSXTRA: " + std::to_string(m_xtraEnable)}, "OK"};
    if (word == "at+qgpsxtratime") {
        static const std::regex time("\"[0-9]{4}/[0-9]{2}/[0-9]{2},[0-9]{2}:[0-9]{2}:[0-9]{2}\"");
        const auto mode = args.size() == 5 ? number(args[0]) : std::nullopt;
        const auto utc = args.size() == 5 ? number(args[2]) : std::nullopt;
        const auto force = args.size() == 5 ? number(args[3]) : std::nullopt;
        const auto uncertainty = args.size() == 5 ? number(args[4]) : std::nullopt;
        if (args.size() != 5 || mode != 0 || !utc || *utc > 1 || !force || *force > 1 || !uncertainty
            || *uncertainty < 1 || !std::regex_match(args[1], time))
            return error(501);
        m_xtraTime = args[1].substr(1, args[1].size() - 2);
        return ok;
    }
    if (command == "at+qgpsxtradata?") {
        const std::string start = m_xtraMinutes > 0 ? m_xtraStart : NoXtraStart;
        return {{"+QGPSXTRADATA: " + std::to_string(m_xtraMinutes) + ",\"" + start + "\""}, "OK"};
    }
    if (word == "at+qgpsxtradata" && args.size() == 1) {
        const auto name = quoted(args[0]);
        if (!name)
            return error(501);
        const auto file = m_files.find(fullName(*name));
        // Well formed: present, not empty, and stored as it was sent.
        if (file == m_files.end() || file->second.empty() || m_corrupt.count(file->first))
            return error(549);
        m_xtraMinutes = 10080;
        m_xtraStart = m_xtraTime.empty() ? utcNow() : m_xtraTime;
        return ok;
    }
    if (word == "at+qgpsdel" && args.size() == 1) {
        const auto n = number(args[0]);
        if (!n || *n > 3)
            return error(501);
        if (m_receiverOn)
            return error(504);
        if (*n == 3) {
            m_xtraMinutes = 0;
            m_xtraStart.clear();
        }
        return ok;
    }

    // Quectel file store (UFS).
    if (command == "at+qflst" || (word == "at+qflst" && args.size() == 1)) {
        const std::string pattern = args.empty() ? "*" : quoted(args[0]).value_or("");
        if (!args.empty() && pattern.empty())
            return error(400);
        const std::string full = fullName(pattern);
        Answer answer{{}, "OK"};
        for (const auto& [name, bytes] : m_files)
            if (fnmatch(full.c_str(), name.c_str(), 0) == 0)
                answer.lines.push_back("+QFLST: \"" + name + "\"," + std::to_string(bytes.size()));
        return answer;
    }
    if (word == "at+qfdel" && args.size() == 1) {
        const auto name = quoted(args[0]);
        if (!name || name->empty())
            return error(400);
        const std::string full = fullName(*name);
        bool any = false;
        for (auto it = m_files.begin(); it != m_files.end();) {
            if (fnmatch(full.c_str(), it->first.c_str(), 0) == 0) {
                any = true;
                m_corrupt.erase(it->first);
                it = m_files.erase(it);
            } else {
                ++it;
            }
        }
        return any ? ok : error(405);
    }
    if (word == "at+qfupl" && args.size() >= 2 && args.size() <= 4) {
        const auto name = quoted(args[0]);
        const auto size = number(args[1]);
        if (!name || name->empty() || !size || *size == 0)
            return error(400);
        if (m_files.count(fullName(*name)))
            return error(407);
        m_uploadName = fullName(*name);
        m_uploadSize = size_t(*size);
        m_uploadData.clear();
        m_uploading = true;
        m_skipLineFeed = true;
        return {{}, "CONNECT"};
    }
    return {{}, "ERROR"};
}

CellularModem::Answer CellularModem::uploadDone()
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::string stored = m_uploadData;
    if (m_badChecksum) {
        // A byte lost on the way: stored damaged, its own checksum reported.
        stored.back() = char(stored.back() ^ 0x5a);
        m_corrupt.insert(m_uploadName);
    }
    m_files[m_uploadName] = stored;
    char report[64];
    std::snprintf(report, sizeof report, "+QFUPL: %zu,%x", stored.size(), unsigned(fileChecksum(stored)));
    m_log.push_back("<" + std::to_string(m_uploadData.size()) + " bytes>");
    m_logged.notify_all();
    return {{report}, "OK"};
}

void CellularModem::switchReceiver(bool on)
{
    std::lock_guard<std::mutex> lock(m_lock);
    setReceiver(on);
}

void CellularModem::setReceiver(bool on)
{
    m_receiverOn = on;
    if (on)
        m_gnss->resume();
    else
        m_gnss->silent();
}

void CellularModem::writeAnswer(const Answer& answer, bool split)
{
    std::vector<std::string> pieces;
    for (const auto& line : answer.lines)
        pieces.push_back("\r\n" + line + "\r\n");
    pieces.push_back("\r\n" + answer.result + "\r\n");
    for (const auto& piece : pieces) {
        if (!split) {
            writeRaw(piece);
            continue;
        }
        const size_t half = piece.size() / 2;
        writeRaw(piece.substr(0, half));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        writeRaw(piece.substr(half));
    }
}

void CellularModem::writeRaw(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(m_writeLock);
    size_t done = 0;
    for (int idle = 0; done < bytes.size() && idle < 200;) {
        const ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            idle = 0;
        } else {
            ++idle;
            usleep(5 * 1000);
        }
    }
}

} // namespace sim
