#include "modem/quectel/File.h"

#include <QDebug>

#include "at/quectel/ec25/AtQfdelWrite.h"
#include "at/quectel/ec25/AtQflstWrite.h"
#include "at/quectel/ec25/AtQfuplWrite.h"

namespace modem {
namespace quectel {

namespace {

void logError(const at::Command& command)
{
    qInfo().noquote().nospace() << "[QuectelFile] AT error: " << command.getError();
}

const QVector<QPair<QString, File::Storage>> Storages = {{"UFS", File::UFS}, {"RAM", File::RAM}, {"SD", File::SD}};

} // namespace

QVector<File::Entry> File::ls(const QString& pattern)
{
    if (pattern.isEmpty()) {
        at::quectel::ec25::AtQflst command;
        if (command.execute(m_comm))
            return parseFileList(command.list());
        logError(command);
        return {};
    }
    at::quectel::ec25::AtQflstWrite command;
    if (command.withPattern(pattern).execute(m_comm))
        return parseFileList(command.list());
    logError(command);
    return {};
}

bool File::rm(const QString& name)
{
    at::quectel::ec25::AtQfdelWrite command;
    const bool ok = command.withFile(name).execute(m_comm);
    if (!ok)
        logError(command);
    return ok;
}

File::UploadResult File::upload(const QString& path)
{
    at::quectel::ec25::AtQfuplWrite command;
    if (command.withFile(path).execute(m_comm))
        return {command.getSize(), command.getChecksum()};
    logError(command);
    return {0, 0};
}

bool File::exists(const QVector<Entry>& entries, const QString& name, Storage storage)
{
    for (const auto& entry : entries)
        if (entry.storage == storage && entry.name == name)
            return true;
    return false;
}

QVector<File::Entry> File::parseFileList(const at::quectel::ec25::FileList& list)
{
    QVector<Entry> entries;
    for (const auto& [name, size] : list) {
        const QStringList parts = name.split(':');
        if (parts.size() != 2)
            continue;
        for (const auto& [word, storage] : Storages)
            if (parts[0] == word)
                entries.append({storage, parts[1], size});
    }
    return entries;
}

} // namespace quectel
} // namespace modem
