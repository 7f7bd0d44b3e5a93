#pragma once
// The Qt face of the reader: opens the reader and its SAMs and carries the
// reader's special commands (version, firmware download and upgrade, reboot,
// LEDs). Results go out as signals, emitted in the thread that called.
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>

class SmartCardReader : public QObject {
    Q_OBJECT
public:
    enum eSpecCommandId {
        SpecReadVersion = 0,
        SpecDownloadFirmware = 1,
        SpecUpgradeFirmware = 2,
        SpecReboot = 3,
        SpecSetLeds = 4,
    };
    Q_ENUM(eSpecCommandId)

    SmartCardReader();
    ~SmartCardReader() override;

signals:
    void ReaderStatus(unsigned int samSerial, int samStatus, int readerStatus);
    void SpecCommandResult(SmartCardReader::eSpecCommandId command, int result, void* data);

public slots:
    void InitReader(const QString& port);
    void SpecCommand(int command, void* data);
    int ChangeReaderSpeed(int speed);
    int GetReaderSpeed();

private:
    int readVersion(char* text);

    QThread m_detectionThread;
    int m_stop = 0;
    QMutex m_stopLock;
    QMutex m_redetectLock;
    char m_version[128 + 1] = {}; // the version text of the last read
};
