#pragma once
// The Qt face of the reader: opens the reader and its SAMs, carries the
// reader's special commands (version, firmware download and upgrade, reboot,
// LEDs), runs card detection in a thread of its own and carries card commands
// to the card library. Results go out as signals.
#include "calypso/RecordImage.h"
#include "calypso/Rules.h"
#include "calypso/Sale.h"

#include <QMutex>
#include <condition_variable>
#include <mutex>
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

    enum eCommandId {
        InvalidateCard = 0,
        TestEnvironment = 1,
        TestLastEvent = 2,
        GetNextContract = 3,
        AddContractValid = 4,
        Validate = 5,
        SetInvalid = 6,
        WriteValidation = 7,
        ValMultiContract = 8,
        ValMultiFareCode = 9,
        ValMultiBoarding = 10,
        ReadContracts = 11,
        WriteSale = 12,
        ReadAllContent = 13,
        CancelValidation = 14,
        CancelSale = 15,
        GetDumpCard = 16,
    };
    Q_ENUM(eCommandId)

    // Data of INVALIDATE CARD.
    struct InvalidationRequest {
        int device;
        int provider;
        int place;
        int line;
    };

    // Data of ADD CONTRACT VALID.
    struct AddContractRequest {
        int pointer;
        int action;
        int fareCode;
        int xtripWithContinue;
        int useInterchangeZone;
        int passengers;
    };
    // Data of VALIDATE: the allowed fare codes.
    struct FareCodes {
        int count;
        int codes[16];
    };
    // Data of SET_INVALID.
    struct SetInvalidRequest {
        int pointer;
        int endOfServiceHour;
        int endOfServiceMinute;
    };
    // Data of VAL_MULTI_CONTRACT, VAL_MULTI_FARECODE and VAL_MULTI_BOARDING
    // (value: the fare code or the passengers; price for the fare code).
    struct MultiRequest {
        int pointer;
        int action;
        int value;
        int price;
    };
    // Data of GET DUMP CARD: the record image's transaction type and contract number.
    struct DumpRequest {
        int type;
        int contract; // 8 bits used
    };
    // The output area of a card command, handed with its result signal and
    // valid until the next command: the pair or choice area (99: unset),
    // the record images, and for WRITE_SALE the SAM reload counter.
    struct CardOutput {
        int count = 0;
        int values[1 + 2 * CscValidMax] = {};
        CscImageList images;
        int samReloadCounter = 0;
    };

    SmartCardReader();
    ~SmartCardReader() override;

signals:
    void ReaderStatus(unsigned int samSerial, int samStatus, int readerStatus);
    void SpecCommandResult(SmartCardReader::eSpecCommandId command, int result, void* data);
    void CustomerCardDetected(qint64 serial, int cardType, int cardStatus);
    void DriverCardDetected(qint64 serial);
    void CardCommandResult(SmartCardReader::eCommandId command, qint64 serial, int result, void* data);

public slots:
    void InitReader(const QString& port);
    void SpecCommand(int command, void* data);
    int ChangeReaderSpeed(int speed);
    int GetReaderSpeed();
    // Detection type 0: customer cards, 1: driver cards.
    void StartDetect(int type);
    // The same card must come back (a multi-validation is in progress).
    void CardToBeDetected(qint64 serial);
    void EndCard();
    void CardCommand(int command, qint64 serial, void* data);

private slots:
    void DetectCard();

private:
    int readVersion(char* text);
    bool stopRequested();
    void setStop(int value);
    void startDetection();
    void stopDetection();
    // Waits until the detection loop has ended and its thread has finished.
    void waitDetection();
    void setRedetect(int value);
    int redetect();
    int invalidateCard(const InvalidationRequest* request);
    // Runs a command of the ticketing rules; *returned: the data handed back.
    int runCommand(int command, void* data, void** returned);

    QThread m_detectionThread;
    int m_stop = 0;           // under m_stopLock
    int m_detectType = 0;
    int m_needToRedetectCard = 0; // under m_redetectLock
    qint64 m_cardSerial = 0;
    CscValidationState m_state;
    CscValidationContext m_context;
    CardOutput m_output;
    // Standard mutexes: their locking is visible to ThreadSanitizer.
    std::mutex m_stopLock;
    std::mutex m_redetectLock;
    // The loop's end, told under a lock of our own: what the loop did is
    // visible to the waiting thread (ThreadSanitizer included).
    std::mutex m_loopLock;
    std::condition_variable m_loopEnded;
    bool m_looping = false; // under m_loopLock
    char m_version[128 + 1] = {}; // the version text of the last read
};
