#pragma once
// Documents a test saw Lotvar publish, kept for the check of the README's
// document tables (tools/doc-tables/tests/check_documents.py): written only
// when ULVO_DOCUMENT_SAMPLES names a folder, as
// <folder>/lotvar/<topic, '/' written '.'>.json, the list of the documents.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

#include <string>

namespace lotvartest {

inline void keepDocumentSamples(const std::string& topic, const QJsonArray& documents)
{
    const QByteArray folder = qgetenv("ULVO_DOCUMENT_SAMPLES");
    if (folder.isEmpty())
        return;
    const QString dir = QString::fromUtf8(folder) + "/lotvar";
    QDir().mkpath(dir);
    QFile file(dir + "/" + QString::fromStdString(topic).replace('/', '.') + ".json");
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(documents).toJson(QJsonDocument::Indented));
}

} // namespace lotvartest
