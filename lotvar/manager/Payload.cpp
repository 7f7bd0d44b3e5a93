/*
 * Bounds and checks a broker payload before Qt parses it, and turns request topics into response
 * topics. parsePayload tests the size and for blank input, then runs the bytes through the Scan
 * handler, and only a payload that passes is parsed again by Qt into the document. Scan's
 * callbacks stop the parse by returning false, leaving the reason in its error field for
 * parsePayload to hand on.
 */
#include "manager/Payload.h"

#include <QJsonParseError>

#include <nlohmann/json.hpp>

#include <string>
#include <unordered_set>
#include <vector>

namespace manager {
namespace {

// Walks the payload without building it: the depth, and the keys of every
// open object. The library's parser keeps its own stack, so a deep payload
// costs no recursion here.
class Scan : public nlohmann::json_sax<nlohmann::json> {
public:
    QString error;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override
    {
        // One key set per open object, so the same key may recur in a nested or sibling object.
        // Arrays count towards the depth but add no set.
        m_keys.emplace_back();
        return enter();
    }
    bool key(string_t& name) override
    {
        if (m_keys.back().insert(name).second)
            return true;
        return fail(QStringLiteral("an object names one key twice"));
    }
    bool end_object() override
    {
        m_keys.pop_back();
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override
    {
        --m_depth;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override
    {
        // Only the position is passed on: the library's own message quotes the text it last read.
        return fail(QStringLiteral("not JSON (at byte %1)").arg(qulonglong(position)));
    }

private:
    bool enter()
    {
        // The bound is inclusive: with a limit of 2, [[1]] passes and [[[1]]] stops at the third
        // bracket.
        if (++m_depth <= MaxPayloadDepth)
            return true;
        return fail(QStringLiteral("nested deeper than %1").arg(MaxPayloadDepth));
    }
    bool fail(const QString& why)
    {
        if (error.isEmpty())
            error = why;
        return false;
    }

    int m_depth = 0;
    std::vector<std::unordered_set<std::string>> m_keys;
};

} // namespace

ParsedPayload parsePayload(const QByteArray& data)
{
    ParsedPayload parsed;
    // Comes first, so that the trimmed copy and both parsers work on bounded input.
    if (data.size() > MaxPayloadBytes) {
        parsed.error = QStringLiteral("larger than %1 bytes (%2)").arg(MaxPayloadBytes).arg(data.size());
        return parsed;
    }
    if (data.trimmed().isEmpty()) {
        parsed.error = QStringLiteral("empty");
        return parsed;
    }
    Scan scan;
    const char* begin = data.constData();
    if (!nlohmann::json::sax_parse(begin, begin + data.size(), &scan) || !scan.error.isEmpty()) {
        parsed.error = scan.error.isEmpty() ? QStringLiteral("not JSON") : scan.error;
        return parsed;
    }
    QJsonParseError error{};
    // A bare value such as 5 passes the scan but is refused here.
    parsed.document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        parsed.error = QStringLiteral("not a JSON object or array: ") + error.errorString();
    return parsed;
}

QByteArray responseTopic(const QByteArray& requestTopic)
{
    // The last match counts: "a/request/b/request/7" becomes "a/request/b/response/7".
    const int at = requestTopic.lastIndexOf("/request/");
    if (at < 0)
        return {};
    // sizeof counts the closing NUL, hence 10 - 1 = 9: in "lamp/request/7" the match is at 4 and
    // the id starts at 13.
    return requestTopic.left(at) + "/response/" + requestTopic.mid(at + int(sizeof "/request/" - 1));
}

} // namespace manager
