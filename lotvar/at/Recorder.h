#pragma once
// Writes every line the modem sends to a log file of this channel's own in
// "atlog" under the working folder, keeping the newest files only.
#include <QDir>
#include <QFile>
#include <QObject>

namespace at {

class Recorder : public QObject {
    Q_OBJECT
public:
    explicit Recorder(QObject* parent = nullptr);

    void cleanDir();
    QString fileName() const { return m_file.fileName(); }

public slots:
    void onLineReceived(const QByteArray& data);

private:
    QDir m_dir;
    QFile m_file;
    int m_keep;
};

} // namespace at
