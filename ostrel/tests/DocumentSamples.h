#pragma once
// Documents a test saw Ostrel publish, kept for the check of the README's
// document tables (tools/doc-tables/tests/check_documents.py): written only
// when ULVO_DOCUMENT_SAMPLES names a folder, as
// <folder>/ostrel/<topic, '/' written '.'>.json, the list of the documents.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

#include <string>
#include <vector>

#include "Subscriber.h"

namespace ostreltest {

inline void keepDocumentSamples(const std::string& topic, const std::vector<testsupport::Message>& messages)
{
    const QByteArray folder = qgetenv("ULVO_DOCUMENT_SAMPLES");
    if (folder.isEmpty() || messages.empty())
        return;
    QJsonArray documents;
    for (const auto& message : messages)
        documents.append(QJsonDocument::fromJson(QByteArray::fromStdString(message.payload)).object());
    const QString dir = QString::fromUtf8(folder) + "/ostrel";
    QDir().mkpath(dir);
    QFile file(dir + "/" + QString::fromStdString(topic).replace('/', '.') + ".json");
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(documents).toJson(QJsonDocument::Indented));
}

} // namespace ostreltest
