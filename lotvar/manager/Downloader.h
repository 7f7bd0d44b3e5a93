#pragma once
// Fetches one http or https URL by GET into a local file with a time limit
// and reports the outcome. Redirects are followed within the scheme family
// (never from https to http), a few hops at most. The body goes to a
// temporary file beside the target, which replaces the target only when the
// reply succeeded (2xx) with a non-empty body within the size bound: a
// failed, redirected, empty or oversized download never spoils a good file.
// The file is saved on a thread of its own (a slow card never holds the
// caller's thread), and the outcome is reported once it is on disk.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QUrl>

#include "manager/FileSaver.h"

namespace manager {

class Downloader : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxRedirects = 3;
    // An assistance file is some tens of kilobytes.
    static constexpr qint64 MaxBodyBytes = 1 << 20;

    explicit Downloader(QObject* parent = nullptr);

    // Dropped while another download is under way or being saved; anything
    // but an http or https URL fails at once.
    void download(const QUrl& url, const QString& file, int timeout);

signals:
    void success();
    void failure();
    void networkAvailable();

private slots:
    void onFinished(QNetworkReply* reply);

private:
    // Why the finished reply is no download, or an empty text.
    static QString refusal(QNetworkReply* reply);
    // Reports the outcome (an empty `why` is a success); the next download
    // may come.
    void finish(const QString& url, const QString& why);

    QNetworkAccessManager m_manager;
    QString m_file;
    // Last: destroyed first, finishing a save under way while the rest stands.
    FileSaver m_saver;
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
