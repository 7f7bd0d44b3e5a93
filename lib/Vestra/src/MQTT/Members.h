#pragma once
// The members of a document a service takes from a broker client: each by
// its path, its kind and its unit or range. A document is read only when
// every member it holds, at any depth, is one of the table and of its kind;
// anything else is refused naming the member, before anything is done. The
// same table is what the README's table of that document is checked against
// (tools/doc-tables).
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace MQTT {

enum class MemberKind {
    Text,
    Number,   // any finite JSON number
    Integer,  // a whole JSON number within [min, max]
    Boolean,
    Object,   // its members are the entries below its path
    List      // its items are the entry below its path with "*" added
};

struct Member {
    std::string path;  // '/'-separated; a "*" piece is an item of a list
    MemberKind kind = MemberKind::Text;
    std::string unit{};  // what a number counts, for a reader of the document
    double min = -std::numeric_limits<double>::infinity();
    double max = std::numeric_limits<double>::infinity();
    // The document's reader refuses a document without it (a check of its
    // own: fault() takes a document that leaves any member out).
    bool required = false;
};

class Members {
public:
    explicit Members(std::vector<Member> members) : m_members(std::move(members)) {}

    // Why the document (an object) is refused, naming the member: the first,
    // in document order, that no entry knows, or that is not of its kind or
    // range. None when every member fits. Members left out are not refused.
    std::optional<std::string> fault(const nlohmann::json& document) const;
    const std::vector<Member>& list() const { return m_members; }

private:
    std::optional<std::string> faultIn(const nlohmann::json& value, const std::string& path,
                                       const std::string& pattern) const;
    const Member* find(const std::string& pattern) const;
    std::vector<Member> m_members;
};

} // namespace MQTT
