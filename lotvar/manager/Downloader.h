#pragma once
// Fetches one URL by HTTP GET into a local file with a time limit and reports
// the outcome. The body goes to a temporary file beside the target, which
// replaces the target only when the reply succeeded with a non-empty body:
// a failed or empty download never spoils a good file.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QUrl>

namespace manager {

class Downloader : public QObject {
    Q_OBJECT
public:
    explicit Downloader(QObject* parent = nullptr);

    // Dropped while another download is under way.
    void download(const QUrl& url, const QString& file, int timeout);

signals:
    void success();
    void failure();
    void networkAvailable();

private slots:
    void onFinished(QNetworkReply* reply);

private:
    static bool save(const QString& file, QIODevice* device);

    QNetworkAccessManager m_manager;
    QString m_file;
};

// Aborts a reply that runs longer than its time-out; a child of the reply.
class ReplyTimeout : public QObject {
    Q_OBJECT
public:
    ReplyTimeout(QNetworkReply* reply, int timeout);
    static ReplyTimeout* set(QNetworkReply* reply, int timeout) { return new ReplyTimeout(reply, timeout); }

private slots:
    void onTimeout();
};

} // namespace manager
