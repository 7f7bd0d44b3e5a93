#pragma once
// A tree of named nodes addressed by '/'-separated paths whose leaves are
// functions: a getter reads the leaf's current value as JSON, an optional
// setter changes it. Groups gather leaves and other groups; below a leaf whose
// value is an object or array the tree grows JSON nodes mirroring that value.
// The tree has no lock: callers use it from one thread at a time. Only the
// listener tables and parent links, which change notices walk on the
// signalling thread, are guarded by a lock of their own.
#include <cmath>
#include <cstdint>
#include <limits>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

class LambdaTree {
public:
    using Result = std::pair<bool, nlohmann::json>;
    using Getter = std::function<Result()>;
    using Setter = std::function<Result(const nlohmann::json&)>;
    using Listener = std::function<void()>;
    using Children = std::map<std::string, LambdaTree>;
    // Failures of a set or update, by node path.
    using Errors = std::map<std::string, nlohmann::json>;

    enum Ability : uint8_t {
        Get = 1,
        Set = 2,
        Notify = 4,
    };

    enum Kind : int32_t {
        Group = 0,
        Lambda = 1,
        JsonContainer = 2,
        JsonLeaf = 3,
    };

    // What set (isSet true, the value given) or update (false, {}) hands down.
    struct NewValue {
        bool isSet;
        const nlohmann::json& value;
    };

    LambdaTree();  // an empty group that can be read
    explicit LambdaTree(Getter getter);
    LambdaTree(Getter getter, Setter setter);
    explicit LambdaTree(const Children& children);
    // A JSON container (object or array, with children mirroring it) or leaf.
    LambdaTree(uint8_t abilities, const nlohmann::json& value);
    LambdaTree(const LambdaTree& other);  // deep copy without parent
    LambdaTree& operator=(const LambdaTree& other);  // keeps this node's parent
    ~LambdaTree();

    // Stores a copy under the name unless the name is taken; ORs the node's
    // abilities into this node's either way.
    std::pair<Children::iterator, bool> insert(const std::pair<std::string, LambdaTree>& child);
    Children::const_iterator begin() const { return m_children.begin(); }
    Children::const_iterator end() const { return m_children.end(); }
    size_t size() const { return m_children.size(); }

    Kind kind() const { return m_kind; }
    uint8_t abilities() const { return m_abilities; }

    // Replaces all children by JSON nodes made from an object or array.
    void acceptJson(const nlohmann::json& value, uint8_t abilities);

    template <class C>
    static Getter bindGetter(Result (C::*method)(), C* object)
    {
        return [method, object]() { return (object->*method)(); };
    }
    template <class C>
    static Getter bindGetter(Result (C::*method)() const, const C* object)
    {
        return [method, object]() { return (object->*method)(); };
    }
    // The JSON value is converted to the method's value type; a value of
    // another JSON type makes the setter throw the JSON library's type error.
    // A number the type cannot hold (beyond its range, NaN for an integer,
    // negative for an unsigned type) is refused with a failed result naming
    // the range; a float within range is truncated for an integer type.
    template <class C, class V>
    static Setter bindSetter(Result (C::*method)(V), C* object)
    {
        return [method, object](const nlohmann::json& value) {
            using T = std::remove_cvref_t<V>;
            if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
                if (value.is_number() && !holds<T>(value))
                    return Result{false, rangeError(value, nlohmann::json(std::numeric_limits<T>::lowest()),
                                                    nlohmann::json(std::numeric_limits<T>::max()))};
            }
            return (object->*method)(value.template get<T>());
        };
    }

    // Whether a JSON number converts to T without leaving T's range.
    template <class T>
    static bool holds(const nlohmann::json& number)
    {
        using Limits = std::numeric_limits<T>;
        if constexpr (std::is_integral_v<T>) {
            if (number.is_number_unsigned())
                return number.get<uint64_t>() <= uint64_t(Limits::max());
            if (number.is_number_integer()) {
                const int64_t i = number.get<int64_t>();
                return std::is_signed_v<T> ? i >= int64_t(Limits::lowest()) && i <= int64_t(Limits::max())
                                           : i >= 0 && uint64_t(i) <= uint64_t(Limits::max());
            }
            const double d = number.get<double>();
            if (std::isnan(d) || (std::is_unsigned_v<T> && d < 0))
                return false;
            // Truncation keeps a value above lowest - 1 and below max + 1 (2^digits).
            const double t = std::trunc(d);
            return t >= double(Limits::lowest()) && t < std::ldexp(1.0, Limits::digits);
        } else {
            // Any integer fits a float's range; a double only when within it.
            const double d = number.get<double>();
            return !std::isfinite(d) || std::fabs(d) <= double(Limits::max());
        }
    }

    // "Value <value> is out of range [<lowest>, <max>]"
    static nlohmann::json rangeError(const nlohmann::json& value, const nlohmann::json& lowest,
                                     const nlohmann::json& max);

    // The value wrapped in one object per path piece: ("a/b", 5) gives {"a":{"b":5}}.
    static nlohmann::json wrap(const std::string& path, const nlohmann::json& value);

    // The addressed node; throws std::runtime_error
    // "LambdaTree::Target failed from <origin> to <path>" when a piece is missing.
    LambdaTree& target(const std::string& path, const std::string& origin);
    const LambdaTree& target(const std::string& path, const std::string& origin) const;
    bool topicExists(const std::string& path) const;
    // Paths, relative to the addressed node, of every node of its sub-tree
    // sharing an ability bit; descendants before the node itself.
    std::vector<std::string> topicDump(const std::string& path, uint8_t abilities) const;
    // The addressed node's stored value; no getter is called.
    nlohmann::json get(const std::string& path) const;

    // Write (set) or re-read (update) the addressed sub-tree. A missing path
    // visits nothing. Failures of getters and setters are returned, not thrown.
    // A set whose value names what the tree does not have (a member no child
    // of a group holds, a group given no object, a leaf without a setter) is
    // refused whole, each such member named by its path, before any setter
    // runs: nothing is written or re-read.
    Errors set(const std::string& path, const nlohmann::json& value);
    Errors update(const std::string& path);

    // Listener ids start at 1 per node and are never reused.
    int connect(const std::string& path, Listener listener);
    bool disconnect(const std::string& path, int id);
    // Calls the listeners of this node, then those of every ancestor.
    void changed();

    // Makes the signal (a Signal<> or anything with connect(function) and
    // disconnect(id)) the source of this node's change notices; the node
    // reports changes from then on. The signal must outlive the node and its
    // copies.
    template <class S>
    void setChangeSignal(const S& signal)
    {
        detachSignal();
        m_signal = SignalLink{
            [&signal](Listener listener) { return signal.connect(std::move(listener)); },
            [&signal](int id) { signal.disconnect(id); }};
        m_abilities |= Notify;
        attachSignal();
    }

private:
    // A type-erased handle on the change signal, so that the tree does not
    // depend on the threading library.
    struct SignalLink {
        std::function<int(Listener)> connect;
        std::function<void(int)> disconnect;
    };

    const LambdaTree* locate(const std::string& path, std::string& from, std::string& rest) const;
    void setRefusals(const nlohmann::json& value, const std::string& nodePath, const std::string& rest,
                     Errors& errors) const;
    void adoptChildren();
    void attachSignal();
    void detachSignal();
    void topicDumpInternal(const std::string& prefix, uint8_t abilities,
                           std::vector<std::string>& paths) const;
    Errors updateInternal(nlohmann::json& output, const NewValue& newValue,
                          const std::string& nodePath, const std::string& rest);
    Errors updateInternalLambda(nlohmann::json& output, const NewValue& newValue,
                                const std::string& nodePath, const std::string& rest);
    Errors updateInternalLambdaGroup(nlohmann::json& output, const NewValue& newValue,
                                     const std::string& nodePath, const std::string& rest);

    Children m_children;
    Getter m_getter;
    Setter m_setter;
    nlohmann::json m_value;
    Kind m_kind = Group;
    uint8_t m_abilities = Get;
    LambdaTree* m_parent = nullptr;
    SignalLink m_signal;
    int m_connectionId = 0;
    uint32_t m_lastListenerId = 0;
    std::map<uint32_t, Listener> m_listeners;
};
