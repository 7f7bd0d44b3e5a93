#pragma once
// Keeps the local GNSS assistance file fresh: downloads it when it is older
// than "assistedData/days" or missing, and retries after a failed download.
#include <QObject>
#include <QTimer>

#include "Configuration.h"
#include "manager/Downloader.h"

class AssistedData : public QObject {
    Q_OBJECT
public:
    explicit AssistedData(QObject* parent = nullptr);

    void update();

signals:
    void status(bool success);

private slots:
    void onSuccess();
    void onFailure();

private:
    Configuration m_config;
    manager::Downloader m_downloader;
    // One retry at a time: a new pass or failure replaces the pending one.
    QTimer m_retry;
};
