#pragma once
// The updater's two workers. UpdateWorker finds the reader on a serial port,
// compares versions, opens the reader through SmartCardReader and drives the
// special commands that download, install and reboot; each step starts the
// next from the previous step's result slot. ShowProgress turns elapsed time
// into a 20-cell text bar and ends the program when the flow is over, or
// anyway when a time budget derived from the package size runs out.
#include "app/SmartCardReader.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <QTimer>

#include <functional>

// The long waits of the update, in one place; tests shorten them.
struct UpdateTiming {
    int scanIntervalMs = 10000; // between two scans for a reader
    int maxScans = 13;          // failed scans before giving up
    qint64 openLimitMs = 300000;
    int openRetryMs = 1000;
    int probeWaitMs = 250;      // answer wait of a port probe
    int resultWaitMs = 20000;   // the reader's verdict on a firmware command
    int tickDivisor = 120;      // tick time = package size / divisor
    int endWaitMs = 2000;       // full bar shown before quitting

    // The defaults, changed by HALVIK_TEST_TIMING ("scan=100,scans=3,...")
    // where a test sets it.
    static UpdateTiming fromEnvironment();
};

class UpdateWorker : public QObject {
    Q_OBJECT
public:
    // (port name, system location) of every serial port of the system.
    using PortLister = std::function<QList<QPair<QString, QString>>()>;
    static QList<QPair<QString, QString>> systemPorts();
    // systemPorts, unless a test gives the list in HALVIK_TEST_PORTS
    // (colon-separated device paths; empty: no port at all).
    static PortLister portsFromEnvironment();

    // arguments: the program's; folder: where the package must lie.
    UpdateWorker(SmartCardReader* reader, QStringList arguments, QString folder,
                 UpdateTiming timing = UpdateTiming(), PortLister lister = systemPorts);
    ~UpdateWorker() override;

    void setComPath(const QString& path);
    void startReader();
    bool setFileName();
    bool testReaderPort(const QString& port);
    const QString& comPath() const { return m_comPath; }

signals:
    void quitApp();
    void s_StartShow(qint64 size);
    void s_EndShow();

public slots:
    void displaySpecCommandResult(SmartCardReader::eSpecCommandId command, int result, void* data);
    void displayOpenStatus(unsigned int samSerial, int samStatus, int readerStatus);
    void detectionUnsuccesfull(const QString& samSerial, const QString& samStatus, const QString& readerStatus);
    bool detectReader();

private:
    void wait(int milliseconds);

    SmartCardReader* m_reader;
    int m_scanCount = 0;
    QString m_comPath;
    QString m_filePath;
    QString m_fileName;
    qint64 m_startTime = 0;
    qint64 m_openLimit;
    QStringList m_arguments;
    QString m_folder;
    UpdateTiming m_timing;
    PortLister m_lister;
    QTextStream m_out;
    QByteArray m_pathBytes; // kept alive while the reader uses them
    QByteArray m_nameBytes;
    int m_leds = 0x20;
};

class ShowProgress : public QObject {
    Q_OBJECT
public:
    explicit ShowProgress(UpdateTiming timing = UpdateTiming());
    ~ShowProgress() override;

    // n dark cells, then light cells up to 20.
    static QString bar(int ticks);
    static qint64 tickTime(qint64 size, int divisor = 120);

signals:
    void s_ShowProgress(const QString& text);
    void s_quitApp();

public slots:
    void initShowProgress(qint64 size);
    void endShowProgress();

private slots:
    void showProgress();

private:
    void wait(int milliseconds);

    UpdateTiming m_timing;
    int m_ticks = 0;
    QTimer* m_timer = nullptr;
};
