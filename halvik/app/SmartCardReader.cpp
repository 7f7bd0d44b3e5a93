/*
 * Drives a card reader through the coupler library: opens its link, runs service commands, polls
 * for cards in a thread of its own and runs card commands, with outcomes sent as signals. Starting
 * and stopping detection is a handshake: callers raise or clear m_stop, the loop in DetectCard
 * looks at it on each pass, and m_looping with its condition tells when the loop has ended. A
 * detected card ends the loop, so the next card needs a new start. Card commands share m_state,
 * m_context and m_output, so their order matters and each one overwrites the output of the last.
 */
#include "app/SmartCardReader.h"

#include "app/FirmwareTransfer.h"
#include "calypso/CardAccess.h"
#include "calypso/Commands.h"
#include "calypso/Trace.h"
#include "calypso/Utils.h"
#include "coupler/DedadCore.h"
#include "coupler/SamSlots.h"

#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <cstring>

#define SCR(...) CscTrace("smartcardreader", "DFT", __func__, 0, 1, __VA_ARGS__)

namespace {

// Longest version text taken, without its closing zero; a buffer given to readVersion needs one
// byte more.
constexpr int VersionSize = 128;

// The call's return code is dropped, so a value the library does not write reads as 0.
int samInfo(int slot, int item)
{
    uint32_t value = 0;
    CscCoupleurGetSamInfo(slot, item, &value, nullptr);
    return int(value);
}

void setSamInfo(int item, uint32_t value)
{
    CscCoupleurSetSamInfo(0, item, &value, sizeof value);
}

} // namespace

SmartCardReader::SmartCardReader()
{
    // Signal arguments that may cross threads (and be recorded by spies).
    qRegisterMetaType<SmartCardReader::eCommandId>("SmartCardReader::eCommandId");
    qRegisterMetaType<SmartCardReader::eSpecCommandId>("SmartCardReader::eSpecCommandId");
    uint32_t registered = 0;
    // Item 11 is asked first so that a second reader object does not register the core again.
    CscCoupleurGetInfo(11, &registered);
    if (!registered)
        DedadCoreRegister();
    // Readers that leave the Calypso commands to the host take the library's.
    calInstallCommands();
    // The card detection runs in this thread; the updater never starts it.
    m_detectionThread.setObjectName("SmartCardReader");
    // A direct connection runs DetectCard in the new thread itself, inside started() and so before
    // that thread's event loop.
    connect(&m_detectionThread, SIGNAL(started()), this, SLOT(DetectCard()), Qt::DirectConnection);
    moveToThread(&m_detectionThread);
}

// The loop is stopped and waited for before anything is closed, so that it cannot poll a closed
// coupler.
SmartCardReader::~SmartCardReader()
{
    setStop(1);
    m_detectionThread.quit();
    waitDetection();
    CscCoupleurCloseSam();
    CscCoupleurClose();
}

// Gives the length of the whole answer, header included, or -1 when it is shorter than 4 bytes or
// does not begin with the command's code 7. Callers therefore test for a negative value or for at
// least 4, not for 0.
int SmartCardReader::readVersion(char* text)
{
    uint8_t answer[DedadHeader + VersionSize] = {};
    const int got = CscCoupleurSpecialRead(7, 0, answer);
    if (got < 4 || answer[0] != 7)
        return -1;
    const int length = got - DedadHeader;
    std::memcpy(text, answer + DedadHeader, size_t(length));
    text[length] = 0;
    return got;
}

// Opens the reader and its SAM unless the link is already open on the same port, and emits
// ReaderStatus either way. Both statuses are 0 on success and when nothing had to be opened; a
// reader that fails sets both to -1, a SAM that fails only its own.
void SmartCardReader::InitReader(const QString& port)
{
    const QByteArray portBytes = port.toLocal8Bit();
    CscRouteConfig config{};
    CscCoupleurGetRouteCardConfig(&config);
    if (portBytes != QByteArray(config.Port)) {
        SCR("Close coupleur");
        CscCoupleurClose();
    }
    int samStatus = 0;
    int readerStatus = 0;
    uint32_t open = 0;
    CscCoupleurGetInfo(10, &open);
    if (!open) {
        CscCoupleurGetRouteCardConfig(&config);
        // Clearing the field and copying one byte less than it holds keeps the port name
        // terminated; a longer name is cut.
        std::memset(config.Port, 0, sizeof config.Port);
        std::strncpy(config.Port, portBytes.constData(), sizeof config.Port - 1);
        CscCoupleurSetRouteCardConfig(&config);
        if (CscCoupleurOpen(4) != 0) {
            SCR("Error opening reader");
            CscCoupleurSetLinkSpeed(115200);
            samStatus = readerStatus = -1;
        } else {
            CscCoupleurSetLinkSpeed(115200);
            // Reading the version doubles as the test of the link speed: no valid answer at 115200
            // leads to one more try at 460800, and failing that the reader is closed.
            char text[VersionSize + 1] = {};
            if (readVersion(text) < 0) {
                SCR("Retry with another baudrate: 460800");
                CscCoupleurSetLinkSpeed(460800);
                if (readVersion(text) < 0) {
                    CscCoupleurClose();
                    SCR("Error opening reader: no answer");
                    samStatus = readerStatus = -1;
                }
            }
            if (readerStatus == 0) {
                SCR("VERSION: <%s>", text);
                setSamInfo(31, 1);
                setSamInfo(33, 4);
                // Success is 1 here, where CscCoupleurOpen gives 0.
                if (CscCoupleurOpenSam(0) != 1) {
                    SCR("Error opening SAM");
                    samStatus = -1;
                }
            }
        }
    }
    // Item 32 of slot 0 names the slot whose item 17 is reported; this is read after a failed
    // opening too.
    const int slot = samInfo(0, 32);
    emit ReaderStatus(unsigned(samInfo(slot, 17)), samStatus, readerStatus);
}

// Each known command ends in one SpecCommandResult, refused parameters included, as `result` stays
// -1 until a step sets it. An unknown command returns without a signal. Only SpecReadVersion hands
// out a pointer; it leads to m_version, which the next version read overwrites.
void SmartCardReader::SpecCommand(int command, void* data)
{
    int result = -1;
    void* out = nullptr;
    switch (command) {
    case SpecReadVersion:
        std::memset(m_version, 0, sizeof m_version);
        if (readVersion(m_version) >= 4) {
            SCR("BUFOUT: <%s>", m_version);
            result = 0;
        }
        out = m_version;
        break;
    case SpecDownloadFirmware: {
        const char* path = static_cast<const char*>(data);
        if (!path || !QFileInfo(QString::fromLocal8Bit(path)).isFile()) {
            SCR("Bad param");
            break;
        }
        // The reader is told first because the file then travels over the same handle. The result
        // reported is the reader's answer after the transfer, not what HalvikTransferFile
        // returned.
        CscCoupleurSpecialWrite(8, 0, nullptr, 0);
        HalvikTransferFile(CscCoupleurGetRouteCardHandle(), path, int(std::strlen(path)));
        result = CscCoupleurSpecialRead(8, 0, nullptr);
        break;
    }
    case SpecUpgradeFirmware: {
        const char* name = static_cast<const char*>(data);
        if (!name) {
            SCR("Bad param");
            break;
        }
        // The name goes out without its closing zero.
        CscCoupleurSpecialWrite(9, 0, reinterpret_cast<const uint8_t*>(name), int(std::strlen(name)));
        result = CscCoupleurSpecialRead(9, 0, nullptr);
        break;
    }
    case SpecReboot:
        // No answer is read, so 0 only tells that the command was issued; the same holds for the
        // LEDs below.
        CscCoupleurSpecialWrite(10, 0, nullptr, 0);
        result = 0;
        break;
    case SpecSetLeds:
        if (!data) {
            SCR("Bad param");
            break;
        }
        CscCoupleurSpecialWrite(6, *static_cast<const int*>(data), nullptr, 0);
        result = 0;
        break;
    default:
        return;
    }
    emit SpecCommandResult(eSpecCommandId(command), result, out);
}

int SmartCardReader::ChangeReaderSpeed(int speed)
{
    return CscCoupleurSetLinkSpeed(speed);
}

int SmartCardReader::GetReaderSpeed()
{
    return CscCoupleurGetLinkSpeed();
}

// --- card detection ----------------------------------------------------------------------------

namespace {

uint32_t cardSerial()
{
    uint32_t serial = 0;
    CscCoupleurGetInfo(2, &serial);
    return serial;
}

int cardInfo(int item)
{
    uint32_t value = 0;
    CscCoupleurGetInfo(item, &value);
    return int(value);
}

// The length is fixed, so a name must have 8 characters, as "1TIC.ICA" has.
int selectApplication(const char* name)
{
    return CscCoupleurSelectApplication(reinterpret_cast<const uint8_t*>(name), 8);
}

} // namespace

bool SmartCardReader::stopRequested()
{
    std::lock_guard lock(m_stopLock);
    return m_stop != 0;
}

void SmartCardReader::setStop(int value)
{
    std::lock_guard lock(m_stopLock);
    m_stop = value;
}

// The flag is 1 while a known card is to be found again: set by CardToBeDetected and the ValMulti
// commands, cleared by StartDetect, EndCard, Validate and a matching card.
void SmartCardReader::setRedetect(int value)
{
    std::lock_guard lock(m_redetectLock);
    m_needToRedetectCard = value;
}

int SmartCardReader::redetect()
{
    std::lock_guard lock(m_redetectLock);
    return m_needToRedetectCard;
}

// Waits first for the loop's end, then for the thread's. It must not be called from the detection
// thread while DetectCard runs, for instance by a slot connected directly to a detection signal:
// m_looping falls only after the loop, so the wait would never end.
void SmartCardReader::waitDetection()
{
    {
        // A thread that could not start never ends its loop: its running state is looked at too.
        std::unique_lock lock(m_loopLock);
        // The wait is cut into 20 ms slices because a thread that stops running without passing
        // through DetectCard notifies nobody.
        while (m_looping && m_detectionThread.isRunning())
            m_loopEnded.wait_for(lock, std::chrono::milliseconds(20));
    }
    m_detectionThread.wait();
}

void SmartCardReader::startDetection()
{
    {
        // Set before the thread starts, so that a stop arriving before DetectCard has begun still
        // waits for it.
        std::lock_guard lock(m_loopLock);
        m_looping = true;
    }
    m_detectionThread.start(QThread::InheritPriority);
}

void SmartCardReader::stopDetection()
{
    if (!m_detectionThread.isRunning())
        return;
    SCR("STOP DETECTION");
    setStop(1);
    waitDetection();
}

// The stop request is cleared only after the old loop has ended; cleared earlier, that loop could
// miss it and go on.
void SmartCardReader::StartDetect(int type)
{
    m_detectType = type;
    setRedetect(0);
    stopDetection();
    SCR("START DETECTION");
    setStop(0);
    startDetection();
}

// Looks for one card again, with the type of the last StartDetect. The flag is raised after the
// old loop has ended, so that loop cannot use it up.
void SmartCardReader::CardToBeDetected(qint64 serial)
{
    m_cardSerial = serial;
    stopDetection();
    setRedetect(1);
    setStop(0);
    startDetection();
}

// The flag is cleared last, since a pass still under way may read it.
void SmartCardReader::EndCard()
{
    setStop(1);
    CscCoupleurEndCard();
    SCR("STOP THREAD");
    waitDetection();
    setRedetect(0);
}

// Polls until stopped. Type 1 looks for driver cards and type 0 for customer cards; with another
// type the loop only sleeps. When the application cannot be selected, polling goes on.
void SmartCardReader::DetectCard()
{
    SCR("START Detect");
    while (!stopRequested()) {
        if (m_detectType == 1) {
            if (CscCoupleurCardIsPresent(1) > 0) {
                CalTakeSnapshot();
                SCR("Card detected");
                CscCoupleurSetAppliKind(2);
                if (selectApplication("2MPP.ICA") == 0) {
                    setStop(1);
                    const uint32_t serial = cardSerial();
                    SCR("DriverCardDetected: %x", serial);
                    emit DriverCardDetected(qint64(serial));
                }
            }
        } else if (m_detectType == 0) {
            if (CscCoupleurCardIsPresent(0) > 0) {
                CalTakeSnapshot();
                SCR("Card detected");
                CscCoupleurSetAppliKind(1);
                // Read once, so that skipping CscInitCard and choosing the signal below rest on
                // the same value even if another thread changes the flag meanwhile.
                const int again = redetect();
                if (!again)
                    CscInitCard();
                if (selectApplication("1TIC.ICA") == 0) {
                    setStop(1);
                    const uint32_t serial = cardSerial();
                    SCR("CustomerCardDetected: %x", serial);
                    SCR("needToRedetectCard: %d", again);
                    // Three outcomes: the awaited card gives its item 5 and 0 and clears the flag,
                    // another card gives 0 and -1 and leaves the flag set, and a plain detection
                    // gives items 5 and 8.
                    if (again == 1 && qint64(serial) == m_cardSerial) {
                        setRedetect(0);
                        emit CustomerCardDetected(qint64(serial), cardInfo(5), 0);
                    } else if (again == 1) {
                        emit CustomerCardDetected(qint64(serial), 0, -1);
                    } else {
                        emit CustomerCardDetected(qint64(serial), cardInfo(5), cardInfo(8));
                    }
                }
            }
        }
        // Microseconds, not milliseconds.
        QThread::usleep(50);
    }
    // The thread's event loop has yet to begin; without this quit the thread would stay in it and
    // waitDetection would not return.
    m_detectionThread.quit();
    SCR("END Detect");
    std::lock_guard lock(m_loopLock);
    m_looping = false;
    m_loopEnded.notify_all();
}

// --- card commands ---------------------------------------------------------------------------------

int SmartCardReader::invalidateCard(const InvalidationRequest* request)
{
    SCR("INVALIDATE CARD");
    // A serial wider than 32 bits is refused before the cast: 0x100000005 would otherwise be cut
    // to 5 and match card 5.
    if ((m_cardSerial >> 32) != 0 || uint32_t(m_cardSerial) != cardSerial() || !request)
        return -1;
    int32_t* event = g_IsrCard.lastEvent;
    // The record read here fills the array in the shared card image; fields not set below, such as
    // 5 and 11 to 18, keep what it gave.
    if (Csc_DecomposeEvent(Csc_EventRecordNum(), event) < 0)
        return -1;
    event[0] = 31;                      // EventCode
    event[1] = request->provider;       // EventServiceProvider
    event[2] = request->place;          // EventPlace
    event[3] = request->device;         // EventDevice
    event[4] = request->line % 1000;    // EventLine
    event[6] = 0;                       // EventJourneyInterchanges
    event[7] = 0;                       // EventContractPointer
    event[8] = 0;                       // EventVersionNumber
    event[10] = 0;                      // EventDateTimeFirstStamp
    // The time is that of the snapshot, which DetectCard takes when it sees a card, not the moment
    // of this call.
    event[9] = int32_t(g_CalSnapshot.TimeReal);
    event[19] = 51;                     // place, line, device and the second reserved field
    event[20] = 0;
    event[21] = 0;
    // The first failing step ends the chain, so the card is invalidated only once the event is
    // written and the session closed.
    if (Csc_OpenSession(2) < 0 || Csc_RecomposeEvent(1, event) < 0 || Csc_CloseSession() < 0)
        return -1;
    // Csc_Invalidate gives a negative value on failure and the session
    // close's result after a successful invalidation.
    return Csc_Invalidate(2, true) >= 0 ? 0 : -1;
}

namespace {

// Indexed by command number, and its length is the range check in CardCommand: with 17 names, 0 to
// 16 are accepted. A new command needs its name here, in its place, or it is dropped.
const char* const CommandNames[] = {"INVALIDATE CARD",  "TEST ENVIRONMENT",  "TEST LAST EVENT", "GET NEXT CONTRACT",
                                    "ADD CONTRACT VALID", "VALIDATE",        "SET_INVALID",     "WRITE VALIDATION",
                                    "VAL_MULTI_CONTRACT", "VAL_MULTI_FARECODE", "VAL_MULTI_BOARDING",
                                    "READ_CONTRACTS",   "WRITE_SALE",        "READ ALL CONTENT", "CANCEL VALIDATION",
                                    "CANCEL SALE",      "GET DUMP CARD"};
constexpr int CommandCount = int(sizeof CommandNames / sizeof CommandNames[0]);
// Given in place of the library's result when a write failed and the card has to be detected
// again.
constexpr int MustRedetect = 65;
constexpr int Unset = 99;

// Nothing checks the type: the caller must pass the structure that belongs to the command.
template <typename T>
const T* as(void* data)
{
    return static_cast<const T*>(data);
}

// The pair area starts as 0, 0, 0, 99 and takes the choice when there is one.
void copyChoice(const CscChoice& choice, SmartCardReader::CardOutput* out)
{
    out->values[3] = Unset;
    if (choice.size == 0)
        return;
    // Copies the whole area rather than `size` entries, so the 99 is replaced as well.
    std::memcpy(out->values, choice.values, sizeof out->values);
    out->count = choice.size;
}

} // namespace

// Runs one command and gives its result. `returned` stays null unless the command has output, and
// then points to m_output, which the next command clears.
int SmartCardReader::runCommand(int command, void* data, void** returned)
{
    CardOutput& out = m_output;
    out = CardOutput{};
    *returned = nullptr;
    // Commands that take data refuse to run without it.
    const bool needsData = command == TestLastEvent || command == AddContractValid || command == SetInvalid ||
                           command == WriteValidation || command == ValMultiContract || command == ValMultiFareCode ||
                           command == ValMultiBoarding || command == ReadContracts || command == WriteSale ||
                           command == CancelValidation || command == CancelSale || command == GetDumpCard;
    // Validate is not in the list, as it takes null for no fare codes.
    if (needsData && !data) {
        SCR("Bad param");
        return -1;
    }
    switch (command) {
    case TestEnvironment: return CscTestEnvironment();
    case TestLastEvent:
        // State and context are kept for GetNextContract and Validate, which therefore need this
        // command to run first.
        m_state = CscValidationState{};
        m_context = *as<CscValidationContext>(data);
        return CscTestLastEvent(m_context, &m_state);
    case GetNextContract: {
        const int r = CscGetNextContract(&m_state, m_context, &out.values[0], &out.values[1]);
        out.count = 2;
        *returned = &out;
        return r;
    }
    case AddContractValid: {
        const auto* rq = as<AddContractRequest>(data);
        return CscAddContractValid(rq->pointer, rq->action, rq->fareCode, rq->xtripWithContinue != 0,
                                   rq->useInterchangeZone != 0, rq->passengers);
    }
    case Validate: {
        setRedetect(0);
        const auto* fares = as<FareCodes>(data);
        // Clamped to 0 to 16: a count of 20 reads 16 codes, and -3 reads none.
        const int count = fares ? std::min(std::max(fares->count, 0), 16) : 0;
        CscChoice choice;
        const int r = CscValidate(m_state, m_context, fares ? fares->codes : nullptr, count, &choice);
        copyChoice(choice, &out);
        *returned = &out;
        return r;
    }
    case SetInvalid: return CscSetInvalid(as<SetInvalidRequest>(data)->pointer);
    case WriteValidation: {
        SCR("needToRedetectCard :%d", redetect());
        const int r = CscWriteValidationRequest(*as<CscWriteRequest>(data), &out.images);
        SCR("<<<<WRITE VALIDATION BEFORE EMIT");
        // The flag is up after a ValMulti command and down after Validate, so the same failed
        // write gives 65 in the first case and the library's own code in the second.
        if (r == CscErrNotWritten && redetect()) {
            SCR("res %d", r);
            return MustRedetect;
        }
        *returned = &out;
        return r;
    }
    case ValMultiContract:
    case ValMultiFareCode:
    case ValMultiBoarding: {
        setRedetect(1);
        const auto* rq = as<MultiRequest>(data);
        CscChoice choice;
        int r;
        if (command == ValMultiContract)
            r = CscValMultiContract(rq->pointer, rq->action, &choice);
        else if (command == ValMultiFareCode)
            r = CscValMultiFareCode(rq->pointer, rq->action, rq->value, rq->price, &choice);
        else
            r = CscValMultiBoarding(rq->pointer, rq->action, rq->value);
        copyChoice(choice, &out);
        *returned = &out;
        return r;
    }
    case ReadContracts: {
        CscReadContractsOutput read;
        const int r = VenteCsc_ReadContracts(*as<CscReadContractsRequest>(data), &read);
        out.values[0] = read.freeSlots;
        out.values[1] = read.storedValuePresent;
        out.count = 2;
        *returned = &out;
        return r;
    }
    case WriteSale: {
        const int r = CscWriteSale(*as<CscSaleRequest>(data), &out.images);
        // Any failure becomes 65, whatever the flag says; the library's code is seen only in the
        // trace.
        if (r != 0) {
            SCR("res %d", r);
            return MustRedetect;
        }
        out.samReloadCounter = readSamReloadCounter();
        *returned = &out;
        return 0;
    }
    case ReadAllContent: {
        const int r = CscReadAllContent();
        if (r == 0)
            CscExpertContenu();
        return r;
    }
    case CancelValidation: {
        const int r = CscCancelValidationRequest(*as<CscCancelRequest>(data), &out.images);
        *returned = &out;
        return r;
    }
    case CancelSale: {
        const int r = CscCancelSale(*as<CscCancelSaleRequest>(data), &out.images);
        *returned = &out;
        return r;
    }
    case GetDumpCard: {
        const auto* rq = as<DumpRequest>(data);
        // Only the low byte of the contract counts: 0x102 asks for 2.
        CscImageAppend(&out.images, rq->contract & 0xFF, rq->type);
        out.images.count = 1;
        *returned = &out;
        return 0;
    }
    default: return -1;
    }
}

// Runs the command in the caller's thread and reports it by signal. The serial is stored first
// because invalidateCard compares it with the card present and DetectCard with a card found again.
void SmartCardReader::CardCommand(int command, qint64 serial, void* data)
{
    m_cardSerial = serial;
    if (command == InvalidateCard) {
        const int result = invalidateCard(static_cast<const InvalidationRequest*>(data));
        emit CardCommandResult(InvalidateCard, serial, result, nullptr);
        return;
    }
    // A number out of range gets no signal, unlike a command that ran and failed.
    if (command < 0 || command >= CommandCount)
        return;
    SCR(">>>>%s", CommandNames[command]);
    void* returned = nullptr;
    const int result = runCommand(command, data, &returned);
    emit CardCommandResult(eCommandId(command), serial, result, returned);
    SCR("<<<<%s", CommandNames[command]);
}
