/*
 * Keeps a tree of getters and setters and the JSON last read from them. A set walks the tree
 * twice: once to collect refusals, then to call setters and getters and store the result at each
 * visited node, where get finds it without calling a getter. A leaf whose result is an object or
 * array rebuilds the JSON nodes below itself. Children live by value in their parent's map, while
 * parent links and signal subscriptions hold raw node addresses, so both are made anew when a node
 * is copied or assigned. Change notices climb the parent links to gather listeners.
 */
#include "LambdaTree.h"

#include <mutex>
#include <stdexcept>

#include "String.h"
#include "Utils.h"

using nlohmann::json;

namespace {

// Change notices walk listener tables and parent links on the thread that
// signals the change, while the tree's user connects and disconnects
// listeners on its own: one lock for those fields of every tree.
std::mutex& linkMutex()
{
    // Built on first use, which the language makes thread-safe. The mutex is not recursive: code
    // that holds it must not construct a node from children, JSON or another node, since those
    // constructors lock it in adoptChildren.
    static std::mutex mutex;
    return mutex;
}

// The first piece of a path and what follows the '/' after it; leading
// slashes are skipped, so doubled slashes never name an empty child.
std::pair<std::string, std::string> splitFirst(const std::string& path)
{
    // For "//a//b" start is 2 and the next slash is at 3, giving "a" and "/b"; the slash left over
    // is skipped by the next call. An empty first piece tells callers that the path ends at the
    // current node.
    const size_t start = path.find_first_not_of('/');
    if (start == std::string::npos)
        return {};
    const size_t slash = path.find('/', start);
    if (slash == std::string::npos)
        return {path.substr(start), {}};
    return {path.substr(start, slash - start), path.substr(slash + 1)};
}

// One '/' off the start and then one off the end: the rest of a path as the
// target error names it.
std::string trimSlashes(std::string path)
{
    if (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    // Emptiness is tested again because "/" has already become empty, and back() on an empty
    // string is undefined.
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

// The path's pieces joined by single slashes.
std::string normalize(const std::string& path)
{
    std::string result;
    for (const std::string& piece : String::tokenizeV(path, "/")) {
        if (!result.empty())
            result += '/';
        result += piece;
    }
    return result;
}

// Turns a std::exception from a getter or setter, including the JSON library's type errors, into a
// failed Result, so one bad leaf does not end the walk over its siblings. Anything thrown that
// does not derive from std::exception still passes through.
template <class Call>
LambdaTree::Result guarded(Call call)
{
    try {
        return call();
    } catch (const std::exception& e) {
        return {false, json{{"exception", e.what()}}};
    }
}

} // namespace

LambdaTree::LambdaTree() = default;

LambdaTree::LambdaTree(Getter getter)
    : m_getter(std::move(getter)), m_kind(Lambda), m_abilities(Get)
{
}

LambdaTree::LambdaTree(Getter getter, Setter setter)
    : m_getter(std::move(getter)), m_setter(std::move(setter)), m_kind(Lambda), m_abilities(Get | Set)
{
}

// The abilities start from the default Get, so a group stays readable even without children. With
// one child of abilities Get | Set the result is 1 | 3 = 3.
LambdaTree::LambdaTree(const Children& children) : m_children(children)
{
    for (const auto& child : m_children)
        m_abilities |= child.second.m_abilities;
    adoptChildren();
}

LambdaTree::LambdaTree(uint8_t abilities, const json& value)
    : m_value(value), m_kind(value.is_structured() ? JsonContainer : JsonLeaf), m_abilities(abilities)
{
    acceptJson(value, abilities);
}

// The parent link and connection id are left at null and 0: the copy belongs to no tree yet and
// must subscribe for itself, as the source's subscription calls the source. The last listener id
// goes along with the listeners, so ids handed out before stay valid on the copy and are not given
// out again.
LambdaTree::LambdaTree(const LambdaTree& other)
    : m_children(other.m_children),
      m_getter(other.m_getter),
      m_setter(other.m_setter),
      m_value(other.m_value),
      m_kind(other.m_kind),
      m_abilities(other.m_abilities),
      m_signal(other.m_signal),
      m_lastListenerId(other.m_lastListenerId),
      m_listeners(other.m_listeners)
{
    adoptChildren();
    attachSignal();
}

LambdaTree& LambdaTree::operator=(const LambdaTree& other)
{
    if (this == &other)
        return *this;
    // Copied first: the source may be a node below this one.
    LambdaTree copy(other);
    // Must come before m_signal is replaced, because the old connection id means something only to
    // the old signal.
    detachSignal();
    // Swapping maps leaves their nodes at the same addresses, so subscriptions that captured a
    // child's address stay valid. Only the parent links, which still point at the local copy, need
    // adoptChildren. The old children are destroyed with the copy on return.
    m_children.swap(copy.m_children);
    m_getter = std::move(copy.m_getter);
    m_setter = std::move(copy.m_setter);
    m_value = std::move(copy.m_value);
    m_kind = copy.m_kind;
    m_abilities = copy.m_abilities;
    m_signal = copy.m_signal;
    m_lastListenerId = copy.m_lastListenerId;
    m_listeners = std::move(copy.m_listeners);
    adoptChildren();
    attachSignal();
    return *this;
}

LambdaTree::~LambdaTree()
{
    // Runs before the members are destroyed, while the disconnect function still exists. Each
    // child then detaches itself in its own destructor.
    detachSignal();
}

void LambdaTree::adoptChildren()
{
    std::lock_guard lock(linkMutex());
    for (auto& child : m_children)
        child.second.m_parent = this;
}

void LambdaTree::attachSignal()
{
    // The handler captures this node's address, so the node may not be moved in memory while
    // connected. An earlier connection has to be detached first, or its id would be overwritten
    // and lost.
    if (m_signal.connect)
        m_connectionId = m_signal.connect([this]() { changed(); });
}

void LambdaTree::detachSignal()
{
    // Also without the notify ability: the signal must never call a node
    // that is gone.
    if (m_signal.disconnect && m_connectionId != 0)
        m_signal.disconnect(m_connectionId);
    // Zero stands for no connection, which makes a second detach do nothing.
    m_connectionId = 0;
}

std::pair<LambdaTree::Children::iterator, bool>
LambdaTree::insert(const std::pair<std::string, LambdaTree>& child)
{
    m_abilities |= child.second.m_abilities;
    // Copying the child locks linkMutex in its copy constructor, so the lock below is taken only
    // afterwards; taking it earlier would deadlock. If the name is taken, nothing is copied and
    // the iterator points to the existing child.
    auto result = m_children.try_emplace(child.first, child.second);
    std::lock_guard lock(linkMutex());
    result.first->second.m_parent = this;
    return result;
}

void LambdaTree::acceptJson(const json& value, uint8_t abilities)
{
    // Destroys the old nodes together with their listeners, so references to nodes below this one
    // end here. The value must therefore not be stored inside one of those children.
    m_children.clear();
    if (value.is_object()) {
        for (const auto& [name, member] : value.items())
            m_children.try_emplace(name, abilities, member);
    } else if (value.is_array()) {
        // Elements are named by their decimal index, but the map sorts names as text: with eleven
        // elements, "10" comes between "1" and "2".
        for (size_t i = 0; i < value.size(); ++i)
            m_children.try_emplace(std::to_string(i), abilities, value[i]);
    }
    adoptChildren();
}

json LambdaTree::rangeError(const json& value, const json& lowest, const json& max)
{
    return "Value " + value.dump() + " is out of range [" + lowest.dump() + ", " + max.dump() + "]";
}

json LambdaTree::wrap(const std::string& path, const json& value)
{
    // Indexing a null JSON value by name turns it into an object, so each piece opens one level.
    // With an empty path the cursor never moves and the value is returned unwrapped.
    json result;
    json* cursor = &result;
    for (const std::string& piece : String::tokenizeV(path, "/"))
        cursor = &(*cursor)[piece];
    *cursor = value;
    return result;
}

const LambdaTree* LambdaTree::locate(const std::string& path, std::string& from, std::string& rest) const
{
    const LambdaTree* node = this;
    rest = path;
    for (;;) {
        // On failure `from` has taken in the pieces found and `rest` still begins at the missing
        // one: for "a/b/c" with only "a" present, rest is "b/c". The target error is built from
        // both.
        auto [first, remaining] = splitFirst(rest);
        if (first.empty())
            return node;
        const auto child = node->m_children.find(first);
        if (child == node->m_children.end())
            return nullptr;
        from = Utils::combinePath(from, first);
        rest = trimSlashes(remaining);
        node = &child->second;
    }
}

const LambdaTree& LambdaTree::target(const std::string& path, const std::string& origin) const
{
    std::string from = origin;
    std::string rest;
    const LambdaTree* node = locate(path, from, rest);
    if (node == nullptr)
        throw std::runtime_error(
            String::format("LambdaTree::Target failed from %s to %s", from.c_str(), rest.c_str()));
    return *node;
}

LambdaTree& LambdaTree::target(const std::string& path, const std::string& origin)
{
    // as_const selects the const overload; without it this function would call itself. Casting
    // const away is sound because the node was reached from a non-const tree.
    return const_cast<LambdaTree&>(std::as_const(*this).target(path, origin));
}

bool LambdaTree::topicExists(const std::string& path) const
{
    std::string from;
    std::string rest;
    return locate(path, from, rest) != nullptr;
}

std::vector<std::string> LambdaTree::topicDump(const std::string& path, uint8_t abilities) const
{
    std::vector<std::string> paths;
    target(path, "").topicDumpInternal("", abilities, paths);
    return paths;
}

void LambdaTree::topicDumpInternal(const std::string& prefix, uint8_t abilities,
                                   std::vector<std::string>& paths) const
{
    // Children are visited whatever this node's own bits are, since a child can gain Notify later
    // without its ancestors gaining it.
    for (const auto& [name, child] : m_children)
        child.topicDumpInternal(Utils::combinePath(prefix, name), abilities, paths);
    // One shared bit is enough: abilities 3 against a mask of 6 leave 2, so the node is listed,
    // while a mask of 4 leaves 0. A mask of 0 lists nothing.
    if ((m_abilities & abilities) != 0)
        paths.push_back(prefix);
}

json LambdaTree::get(const std::string& path) const
{
    // A node built from a getter holds null until the first set or update has visited it.
    return target(path, "").m_value;
}

LambdaTree::Errors LambdaTree::set(const std::string& path, const json& value)
{
    const std::string rest = normalize(path);
    Errors refused;
    // Must finish before updateInternal, which calls setters as it goes and has no way to undo
    // them.
    setRefusals(value, "", rest, refused);
    if (!refused.empty())
        return refused;
    json output;
    return updateInternal(output, NewValue{true, value}, "", rest);
}

// The walk follows the tree's groups only, so the value's depth cannot take
// it further than the tree is deep. Below a leaf its setter judges the value.
void LambdaTree::setRefusals(const json& value, const std::string& nodePath, const std::string& rest,
                             Errors& errors) const
{
    // The value's content is not checked here; a setter that dislikes it reports that later
    // through its Result, when other setters may already have run.
    if (m_kind == Lambda) {
        if (!m_setter)
            errors.emplace(nodePath, "read-only");
        return;
    }
    if (m_kind != Group)
        return;  // below a leaf: never reached from the root
    // While pieces remain, the value is handed down untouched; its members are matched against
    // children only at the node where the path ends.
    const auto [first, remaining] = splitFirst(rest);
    if (!first.empty()) {
        const auto child = m_children.find(first);
        if (child == m_children.end())
            errors.emplace(Utils::combinePath(nodePath, String::excerpt(first)), "unknown member");
        else
            child->second.setRefusals(value, Utils::combinePath(nodePath, first), remaining, errors);
        return;
    }
    if (!value.is_object()) {
        errors.emplace(nodePath, "expected an object of members");
        return;
    }
    for (const auto& [name, member] : value.items()) {
        const auto child = m_children.find(name);
        // A name no child has came from outside: named by a bounded part.
        const std::string childPath =
            Utils::combinePath(nodePath, child == m_children.end() ? String::excerpt(name) : name);
        if (child == m_children.end())
            errors.emplace(childPath, "unknown member");
        else
            child->second.setRefusals(member, childPath, "", errors);
    }
}

LambdaTree::Errors LambdaTree::update(const std::string& path)
{
    // NewValue holds only a reference, so the empty object must outlive the walk. Having no
    // members, it names no child and every child of an addressed group is re-read.
    static const json noValue = json::object();
    json output;
    return updateInternal(output, NewValue{false, noValue}, "", normalize(path));
}

LambdaTree::Errors LambdaTree::updateInternal(json& output, const NewValue& newValue,
                                              const std::string& nodePath, const std::string& rest)
{
    Errors errors;
    switch (m_kind) {
    case Group:
        errors = updateInternalLambdaGroup(output, newValue, nodePath, rest);
        break;
    case Lambda:
        errors = updateInternalLambda(output, newValue, nodePath, rest);
        break;
    default:
        throw std::runtime_error("impossible node");
    }
    // Each visited node keeps its own part of the result, which is why set and update can discard
    // the outermost output.
    m_value = output;
    return errors;
}

LambdaTree::Errors LambdaTree::updateInternalLambda(json& output, const NewValue& newValue,
                                                    const std::string& nodePath, const std::string& rest)
{
    Result setResult{true, nullptr};
    // The path left below the leaf is folded into the value: set("leaf/a", 5) calls the setter
    // with {"a":5}.
    if (newValue.isSet && m_setter)
        setResult = guarded([&]() { return m_setter(wrap(rest, newValue.value)); });

    // Read even after a failed set, so the stored value shows what the leaf holds now. If both
    // calls fail, the getter's error is the one reported.
    Result getResult = guarded([&]() { return m_getter(); });  // an empty getter throws bad_function_call
    output = getResult.first ? getResult.second : json();

    Errors errors;
    if (!getResult.first)
        errors.emplace(nodePath, getResult.second);
    else if (!setResult.first)
        errors.emplace(nodePath, setResult.second);

    if (output.is_structured())
        acceptJson(output, m_abilities);
    return errors;
}

LambdaTree::Errors LambdaTree::updateInternalLambdaGroup(json& output, const NewValue& newValue,
                                                         const std::string& nodePath,
                                                         const std::string& rest)
{
    Errors errors;
    const auto [first, remaining] = splitFirst(rest);
    const json& value = newValue.value;
    // Three cases choose the children: a remaining path selects the one child it names, a set
    // takes the members named in the value, and an update takes them all. For set("a", {"b":1})
    // the root picks "a" by path, then "a" passes 1 to "b" and skips its other children.
    for (auto& [name, child] : m_children) {
        const json* childValue = &value;
        std::string childRest;
        if (!rest.empty()) {
            if (name != first)
                continue;
            childRest = remaining;
        } else {
            const bool named = value.is_object() && value.contains(name);
            if (newValue.isSet && !named)
                continue;
            if (named)
                childValue = &value[name];
        }
        // Throws type error 305 when the output is neither null nor an object.
        json& childOutput = output[name];
        Errors childErrors = child.updateInternal(childOutput, NewValue{newValue.isSet, *childValue},
                                                  Utils::combinePath(nodePath, name), childRest);
        errors.insert(childErrors.begin(), childErrors.end());
    }
    return errors;
}

int LambdaTree::connect(const std::string& path, Listener listener)
{
    LambdaTree& node = target(path, "");
    std::lock_guard lock(linkMutex());
    // Incremented before use, so the first id is 1. Ids count per node, so disconnect needs the
    // same path as connect.
    const uint32_t id = ++node.m_lastListenerId;
    node.m_listeners[id] = std::move(listener);
    return static_cast<int>(id);
}

bool LambdaTree::disconnect(const std::string& path, int id)
{
    LambdaTree& node = target(path, "");
    std::lock_guard lock(linkMutex());
    return node.m_listeners.erase(static_cast<uint32_t>(id)) > 0;
}

void LambdaTree::changed()
{
    // Copied under the lock and called without it: a listener may connect
    // or disconnect while it runs.
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(linkMutex());
        // Gathers this node's listeners first, then each ancestor's, in the order they were
        // connected within a node.
        for (LambdaTree* node = this; node != nullptr; node = node->m_parent)
            for (const auto& entry : node->m_listeners)
                listeners.push_back(entry.second);
    }
    // Works on the copies, so a listener disconnected after the copying is still called in this
    // round.
    for (const auto& listener : listeners)
        listener();
}
