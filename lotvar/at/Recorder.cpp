#include "at/Recorder.h"

#include <QDateTime>
#include <QDebug>

namespace at {

Recorder::Recorder(QObject* parent) : QObject(parent), m_dir("atlog"), m_keep(20)
{
    m_file.setFileName(m_dir.absolutePath() + QDir::separator()
                       + QDateTime::currentDateTime().toString("yyyy.MM.dd_HH.mm.ss"));
    if (!m_dir.exists())
        m_dir.mkpath(".");
    cleanDir();
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qInfo().noquote().nospace() << "[at::Recorder] AT commands log: " << m_file.fileName();
    else
        qInfo().noquote().nospace() << "[at::Recorder] Can not open " << m_file.fileName();
}

void Recorder::cleanDir()
{
    const QFileInfoList files = m_dir.entryInfoList({"*.*"}, QDir::Files, QDir::Time);
    for (int i = m_keep; i < files.size(); ++i) {
        qInfo().noquote().nospace() << "[at::Recorder] Purging log file: " << files[i].fileName();
        QFile::remove(files[i].absoluteFilePath());
    }
}

void Recorder::onLineReceived(const QByteArray& data)
{
    if (!m_file.isOpen())
        return;
    m_file.write(data);
    m_file.flush();
}

} // namespace at
