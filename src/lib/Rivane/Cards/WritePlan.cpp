#include "Cards/WritePlan.h"

#include <set>
#include <utility>

namespace RFID {

void WritePlan::change(std::string what, Send send, bool immediate)
{
    m_changes.push_back({std::move(what), std::move(send), immediate});
}

void WritePlan::record(unsigned fileNo, std::string list, Send send)
{
    m_records.push_back({fileNo, std::move(list), std::move(send)});
}

size_t WritePlan::lastTransaction() const
{
    size_t start = 0;
    std::set<unsigned> files;
    for (size_t i = 0; i < m_records.size(); ++i) {
        if (!files.insert(m_records[i].fileNo).second) {
            start = i;
            files = {m_records[i].fileNo};
        }
    }
    return start;
}

std::string WritePlan::describe(const std::map<std::string, unsigned>& committed,
                                const std::map<std::string, unsigned>& planned, const std::vector<std::string>& immediate)
{
    std::string text;
    const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    for (const auto& [list, count] : committed)
        if (count)
            add(std::to_string(count) + " of " + std::to_string(planned.at(list)) + " " + list);
    for (const std::string& what : immediate)
        add(what);
    return text;
}

WritePlan::Outcome WritePlan::send(const Send& commit) const
{
    Outcome outcome;
    std::map<std::string, unsigned> planned, committed, open;
    std::map<unsigned, size_t> openFiles;
    for (const Record& record : m_records)
        ++planned[record.list];
    std::vector<std::string> immediate;
    const auto failed = [&] {
        outcome.onCard = describe(committed, planned, immediate);
        return outcome;
    };
    const auto commitOpen = [&] {
        if (!commit()) {
            outcome.selfContained = true;
            outcome.inFailedCommit = openFiles;
            return false;
        }
        for (const auto& [list, count] : open)
            committed[list] += count;
        for (const auto& [file, count] : openFiles)
            outcome.committed[file] += count;
        open.clear();
        openFiles.clear();
        outcome.pending = false;
        return true;
    };
    const auto append = [&](const Record& record) {
        outcome.pending = true;
        if (!record.send())
            return false;
        ++open[record.list];
        ++openFiles[record.fileNo];
        return true;
    };

    // Records that need transactions of their own.
    const size_t last = lastTransaction();
    std::set<unsigned> files;
    for (size_t i = 0; i < last; ++i) {
        const Record& record = m_records[i];
        if (!files.insert(record.fileNo).second) {
            if (!commitOpen())
                return failed();
            files = {record.fileNo};
        }
        if (!append(record))
            return failed();
    }
    if (last > 0 && !commitOpen())
        return failed();

    // The last transaction: every change, the last records, the commit.
    for (const Change& change : m_changes) {
        outcome.pending = outcome.pending || !change.immediate;
        if (!change.send()) {
            outcome.selfContained = change.immediate;
            return failed();
        }
        if (change.immediate)
            immediate.push_back(change.what);
    }
    for (size_t i = last; i < m_records.size(); ++i)
        if (!append(m_records[i]))
            return failed();
    if (!commitOpen()) {
        outcome.pending = true;
        return failed();
    }
    outcome.sent = true;
    return outcome;
}

} // namespace RFID
