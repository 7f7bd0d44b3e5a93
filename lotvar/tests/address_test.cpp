// Every FTP and HTTP address the address rule takes is read by the libraries
// that use it (QUrl, libcurl, and QUrl's text handed to libcurl as the record
// upload does) as the same scheme, user, password, host and port; what it
// refuses, one of them reads otherwise.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <memory>
#include <optional>

#include <QUrl>

#include "FtpClient.h"
#include "FtpServer.h"
#include "MQTT/Schema.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace {

struct Reading {
    std::string scheme, user, password, host;
    int port = 0;
    bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Reading& r)
{
    return out << r.scheme << "://" << r.user << ":" << r.password << "@" << r.host << ":" << r.port;
}

std::string unescaped(const std::string& text)
{
    int length = 0;
    std::unique_ptr<char, decltype(&curl_free)> plain(
        curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length), &curl_free);
    return plain ? std::string(plain.get(), static_cast<size_t>(length)) : std::string();
}

std::optional<Reading> ruleReads(const std::string& address, const MQTT::AddressForm& form)
{
    const MQTT::AddressReading rule = MQTT::readAddress(address, form);
    if (rule.fault)
        return std::nullopt;
    const MQTT::AddressParts& p = rule.parts;
    return Reading{p.scheme, unescaped(p.user), unescaped(p.password), p.host, p.port};
}

// As a transfer reads CURLOPT_URL.
std::optional<Reading> curlReads(const std::string& address)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME)
        != CURLUE_OK)
        return std::nullopt;
    const auto part = [&](CURLUPart which) {
        char* text = nullptr;
        if (curl_url_get(url.get(), which, &text, CURLU_URLDECODE) != CURLUE_OK || !text)
            return std::string();
        std::string value(text);
        curl_free(text);
        return value;
    };
    Reading r{part(CURLUPART_SCHEME), part(CURLUPART_USER), part(CURLUPART_PASSWORD), part(CURLUPART_HOST), 0};
    if (r.host.size() > 2 && r.host.front() == '[')
        r.host = r.host.substr(1, r.host.size() - 2);
    const std::string port = part(CURLUPART_PORT);
    r.port = port.empty() ? 0 : std::stoi(port);
    return r;
}

// What a transfer makes of the address before it looks for the host.
CURLcode curlTransfer(const std::string& address)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    curl_easy_setopt(easy.get(), CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 10L);
    return curl_easy_perform(easy.get());
}

std::optional<Reading> qtReads(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return Reading{url.scheme().toStdString(), url.userName(QUrl::FullyDecoded).toStdString(),
                   url.password(QUrl::FullyDecoded).toStdString(), url.host().toStdString(), std::max(url.port(), 0)};
}

// Host names compare without case: QUrl writes them in lower case.
std::optional<Reading> hostLowered(std::optional<Reading> r)
{
    if (r)
        r->host = QString::fromStdString(r->host).toLower().toStdString();
    return r;
}

TEST(Address, FtpAndHttpAddressesReadAlikeByTheRuleQUrlAndLibcurl)
{
    const MQTT::AddressForm& ftp = MQTT::ftpFolder();
    const MQTT::AddressForm& web = MQTT::webAddress();
    enum Verdict {
        Taken,
        Refused,
        Misread,  // refused: the libraries do not all read it one way
        Unusable  // refused: libcurl refuses the transfer
    };
    const struct {
        std::string address;
        const MQTT::AddressForm& form;
        Verdict verdict;
    } cases[] = {
        {"ftp://ftp.example/up", ftp, Taken},
        {"ftps://rec:pw@ftp.example:990/up", ftp, Taken},
        {"FTP://Rec@FTP.Example:21/up", ftp, Taken},
        {"ftp://rec:p:w!$&'()*+,;=-._~@ftp.example/up", ftp, Taken},
        {"ftp://my_host/up", ftp, Taken},
        {"ftp://[::1]:2121/up", ftp, Taken},
        {"ftp://rec:pw@10.0.0.1/d/e", ftp, Taken},
        // libcurl leaves a query and a fragment out of an FTP folder (shown
        // against a real server below).
        {"ftp://rec:pw@10.0.0.1/d/e?x#y", ftp, Refused},
        {"ftp://rec:pw@10.0.0.1/d/e#y", ftp, Refused},
        // libcurl ends an FTP path at ";type=" (shown against a real server
        // below); escaped, or in a web address, it is a name like any other.
        {"ftp://ftp.example/up/logs;type=i", ftp, Refused},
        {"ftp://ftp.example/up;type=a/logs", ftp, Refused},
        {"ftp://ftp.example/up/logs%3Btype=i", ftp, Taken},
        {"http://agps.example/x;type=i", web, Taken},
        // The password is "p@w/d": percent-encoded, every library decodes it.
        {"ftp://u:p%40w%2Fd@ftp.example:21/up/${device.serialnumber}", ftp, Taken},
        // Read as host w, password p, by all: a path may hold '@'.
        {"ftp://u:p@w/d@ftp.example:21/up", ftp, Taken},
        // Read as host u, port 1, by all.
        {"ftp://u:1/x@ftp.example/up", ftp, Taken},
        {"ftp://u:p@ss@ftp.example/up", ftp, Misread},
        {"ftp://u:p/ss@ftp.example/up", ftp, Misread},
        {"ftp://u:p?ss@ftp.example/up", ftp, Misread},
        {"ftp://u:p#ss@ftp.example/up", ftp, Misread},
        {"ftp://u:p%zz@ftp.example/up", ftp, Taken},
        {"ftp://u:p[s]@ftp.example/up", ftp, Taken},
        {"ftp://u:p\"s@ftp.example/up", ftp, Taken},
        {"ftp://u:p\\s@ftp.example/up", ftp, Taken},
        {"ftp://u:p%@ftp.example/up", ftp, Taken},
        {"ftp://u:p^`{|}<>@ftp.example/up", ftp, Taken},
        {"ftp://u:p\xC3\xA4@ftp.example/up", ftp, Taken},
        {"ftp://u:p\xFF@ftp.example/up", ftp, Misread},
        // QUrl takes a part with a stray '%' as not encoded, libcurl
        // decodes its escapes: "p%40w%zz" against "p@w%zz".
        {"ftp://u:p%40w%zz@ftp.example/up", ftp, Misread},
        {"ftp://u%41%:pw@ftp.example/up", ftp, Misread},
        {"http://u:p%zz%40@agps.example/x", web, Misread},
        // Escapes of bytes that are no UTF-8 text: U+FFFD to QUrl.
        {"ftp://u:p%80@ftp.example/up", ftp, Misread},
        {"http://u:p%C3@agps.example/x", web, Misread},
        {"http://u%FF:p@agps.example/x", web, Misread},
        // Escaped control characters.
        {"ftp://u:p%01@ftp.example/up", ftp, Unusable},
        {"ftp://u%1F:pw@ftp.example/up", ftp, Unusable},
        {"ftp://u:p%0Aw@ftp.example/up", ftp, Unusable},
        {"http://u:p%00@agps.example/x", web, Unusable},
        {"http://u:p%7F@agps.example/x", web, Refused},
        {"ftp://u:p%40%C3%A4%25zz@ftp.example/up", ftp, Taken},
        {"://ftp.example/up", ftp, Refused},
        {"ftp.example/up", ftp, Misread},
        {"logs.example/up", ftp, Misread},
        {"ftp://ftp.example:0/up", ftp, Refused},
        {"file:///etc/passwd", ftp, Refused},
        {"ftp://u:p@/up", ftp, Refused},
        {"http://agps.example/xtra.bin", web, Taken},
        {"HTTPS://u:p@agps.example:8443/x?y#z", web, Taken},
        {"http://a:b@c@agps.example/xtra.bin", web, Misread},
        {"ftp://agps.example/x", web, Refused},
        // An escaped control character in a path: refused, libcurl refuses
        // it in an FTP path (shown against a real server below).
        {"ftp://ftp.example/a%00b", ftp, Refused},
        {"http://agps.example/x%0D%0AHost:%20y", web, Refused},
        {"ftp://ftp.example/a%20b%zz", ftp, Taken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const std::optional<Reading> rule = ruleReads(c.address, c.form);
        if (rule.has_value() != (c.verdict == Taken)) {
            ADD_FAILURE() << "the rule " << (rule ? "takes it" : "refuses it: ")
                          << MQTT::addressFault(c.address, c.form).value_or("");
            continue;
        }
        const QString text = QString::fromStdString(c.address);
        const QUrl tolerant(text, QUrl::TolerantMode);  // the record upload
        const std::optional<Reading> readings[] = {
            hostLowered(curlReads(c.address)),
            hostLowered(qtReads(tolerant)),
            hostLowered(qtReads(QUrl::fromUserInput(text))),  // the assistance download
            hostLowered(curlReads(tolerant.toString(QUrl::FullyEncoded).toStdString())),
        };
        if (c.verdict == Taken) {
            for (const auto& read : readings)
                EXPECT_EQ(read, hostLowered(rule)) << (&read - readings);
        } else if (c.verdict == Misread) {
            EXPECT_FALSE(std::all_of(std::begin(readings), std::end(readings),
                                     [&](const auto& read) { return read && read == readings[0]; }));
        }
        if (c.verdict == Unusable) {
            EXPECT_EQ(curlTransfer(c.address), CURLE_URL_MALFORMAT);
        }
        if (c.verdict != Taken) {
            const std::string fault = *MQTT::addressFault(c.address, c.form);
            EXPECT_EQ(fault.find(c.address), std::string::npos) << fault;
        }
    }
}

// The server's root folder as an address: "ftp://127.0.0.1:port".
std::string rootAddress(const testsupport::FtpServer& server)
{
    return server.url().substr(0, server.url().size() - 3);
}

// The FTP folder rule takes the address, or refuses it, as expected.
void expectFolderRule(const std::string& address, bool taken)
{
    const auto fault = MQTT::addressFault(address, MQTT::ftpFolder());
    EXPECT_EQ(!fault, taken) << fault.value_or("");
}

// An FTP folder whose path holds an escaped control character is refused
// by the rule exactly where libcurl refuses the transfer of it, asked of a
// real server; escapes of other bytes pass both.
TEST(Address, AnFtpPathWithAnEscapedControlCharacterIsRefusedAsLibcurlRefusesIt)
{
    testsupport::FtpServer server;
    const struct {
        std::string path;
        bool taken;
    } cases[] = {
        {"/a%00b", false}, {"/a%0Ab", false}, {"/a%0d%0aDELE%20x", false}, {"/up/%1F", false},
        {"/a%01", false},  {"/a%20b", true},  {"/%7E%41%2F", true},        {"/a%zz", true},
    };
    const std::string base = rootAddress(server);
    for (const auto& c : cases) {
        const std::string address = base + c.path;
        SCOPED_TRACE(address);
        expectFolderRule(address, c.taken);
        // A file that is not there: the server says so, unless libcurl
        // refused the path first.
        EXPECT_EQ(curlTransfer(address) == CURLE_URL_MALFORMAT, !c.taken);
    }
    // A character libcurl takes but the rule refuses, for a web server gets
    // it as written: DEL.
    EXPECT_TRUE(MQTT::addressFault(base + "/a%7F", MQTT::ftpFolder()));
}

// An FTP folder the rule takes is where an upload to it lands, asked of a
// real server; the ones it refuses libcurl would use otherwise: it leaves a
// query or a fragment out, with the file name put after it.
TEST(Address, AnUploadLandsInTheFtpFolderTheRuleTakes)
{
    testsupport::FtpServer server;
    const struct {
        std::string path;
        std::string folder;  // the folder the address names, below the server's root
        bool taken;
    } cases[] = {
        {"/up", "up", true},         {"/up/", "up", true},         {"/up/d/e", "up/d/e", true},
        {"/a%3Fb", "a?b", true},     {"/a%23b/", "a#b", true},     {"/logs/?x", "logs", false},
        {"/logs#x", "logs", false},  {"/d/e?x#y", "d/e", false},
        {"/up/logs;type=i", "up/logs", false},  {"/up;type=a/logs", "up/logs", false},
        {"/up/logs%3Btype=i", "up/logs;type=i", true},
    };
    const std::string base = rootAddress(server);
    // Every regular file below the server's root, with its content.
    const auto files = [&] {
        std::map<std::string, std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(server.root()))
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path());
                found[std::filesystem::relative(entry.path(), server.root())] =
                    std::string(std::istreambuf_iterator<char>(in), {});
            }
        return found;
    };
    for (const auto& c : cases) {
        const std::string address = base + c.path;
        SCOPED_TRACE(address);
        expectFolderRule(address, c.taken);
        // A file beside the folder, where a path cut short would put the upload.
        std::filesystem::create_directories(server.root() + "/up");
        std::ofstream(server.root() + "/up/logs") << "precious";
        std::istringstream record("a record");
        std::string failure;
        try {
            FtpClient().upload(address, record, "rec.zip");
        } catch (const std::exception& e) {
            failure = e.what();
        }
        const std::string landing = c.folder + "/rec.zip";
        const bool landed = std::filesystem::is_regular_file(server.root() + "/" + landing);
        EXPECT_EQ(landed, c.taken) << failure;
        // Taken: the upload is there and nothing else changed.
        if (c.taken) {
            EXPECT_EQ(files(), (std::map<std::string, std::string>{{landing, "a record"}, {"up/logs", "precious"}}));
        }
        std::filesystem::remove_all(server.root() + "/" + c.folder);
        std::filesystem::remove_all(server.root() + "/up");
    }
}

} // namespace
