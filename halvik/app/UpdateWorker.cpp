/*
 * Runs the update as a chain of slots rather than one long function. A scan probes serial ports
 * until one answers like the reader, the reader is then opened on that port, and each special
 * command's result slot issues the next command: read version, download, upgrade, LEDs, reboot.
 * The package name has to be settled before any port is probed, because a successful probe reads
 * the file size and compares versions. The bar runs beside this chain and knows only its start and
 * its end, so when the chain stops early its tick limit is what ends the program.
 */
#include "app/UpdateWorker.h"

#include "coupler/DedadCore.h"

#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QFileInfo>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>

#include <cstdio>

namespace {

const QChar Dark(0x2593);
const QChar Light(0x2591);
// Width of the bar and also the tick limit: the tick after the last cell ends the program, so
// changing this changes the timeout too.
constexpr int Cells = 20;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

// --- timing ------------------------------------------------------------------------

UpdateTiming UpdateTiming::fromEnvironment()
{
    UpdateTiming t;
    const QString text = qEnvironmentVariable("HALVIK_TEST_TIMING");
    struct Field {
        const char* name;
        std::function<void(qint64)> set;
    };
    // Each setter writes into t by reference. A tick divisor of zero or less becomes 1, since
    // tickTime() divides by it.
    const Field fields[] = {
        {"scan", [&](qint64 v) { t.scanIntervalMs = int(v); }},
        {"scans", [&](qint64 v) { t.maxScans = int(v); }},
        {"open", [&](qint64 v) { t.openLimitMs = v; }},
        {"retry", [&](qint64 v) { t.openRetryMs = int(v); }},
        {"probe", [&](qint64 v) { t.probeWaitMs = int(v); }},
        {"result", [&](qint64 v) { t.resultWaitMs = int(v); }},
        {"tick", [&](qint64 v) { t.tickDivisor = int(v > 0 ? v : 1); }},
        {"end", [&](qint64 v) { t.endWaitMs = int(v); }},
    };
    // "scan=100,scans=3" sets scanIntervalMs to 100 and maxScans to 3. An item without "=" or with
    // a value that is no number leaves ok false and is skipped, as is an unknown name; if a name
    // comes twice, the last one wins.
    for (const QString& item : text.split(',', Qt::SkipEmptyParts)) {
        const QStringList pair = item.split('=');
        bool ok = false;
        const qint64 value = pair.value(1).toLongLong(&ok);
        for (const Field& f : fields)
            if (ok && pair.value(0).trimmed() == f.name)
                f.set(value);
    }
    return t;
}

// --- UpdateWorker --------------------------------------------------------------------------

QList<QPair<QString, QString>> UpdateWorker::systemPorts()
{
    QList<QPair<QString, QString>> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        ports.append({info.portName(), info.systemLocation()});
    return ports;
}

UpdateWorker::PortLister UpdateWorker::portsFromEnvironment()
{
    if (!qEnvironmentVariableIsSet("HALVIK_TEST_PORTS"))
        return systemPorts;
    const QStringList paths = qEnvironmentVariable("HALVIK_TEST_PORTS").split(':', Qt::SkipEmptyParts);
    // The list is captured by value because the lister is called long after this function has
    // returned. Each path serves as both name and location.
    return [paths] {
        QList<QPair<QString, QString>> ports;
        for (const QString& path : paths)
            ports.append({path, path});
        return ports;
    };
}

UpdateWorker::UpdateWorker(SmartCardReader* reader, QStringList arguments, QString folder, UpdateTiming timing,
                           PortLister lister)
    : m_reader(reader), m_openLimit(timing.openLimitMs), m_arguments(std::move(arguments)),
      m_folder(std::move(folder)), m_timing(timing), m_lister(std::move(lister)), m_out(stdout)
{
    // This limit is a global of the coupler code, so it applies to the whole process and not just
    // to this worker.
    g_DedadResultWaitMs = m_timing.resultWaitMs;
    connect(m_reader, &SmartCardReader::SpecCommandResult, this, &UpdateWorker::displaySpecCommandResult);
    connect(m_reader, &SmartCardReader::ReaderStatus, this, &UpdateWorker::displayOpenStatus);
}

UpdateWorker::~UpdateWorker()
{
    // The worker owns the reader it was given, which must therefore come from new and not be
    // deleted elsewhere.
    delete m_reader;
}

// Waits in a local event loop instead of sleeping, because QSerialPort fills its read buffer from
// event notifications; after a plain sleep readAll() could miss the answer. Other queued slots of
// this worker may run meanwhile.
void UpdateWorker::wait(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// One scan: the port from the command line first, then every listed port. Returns true once a
// reader has answered, even if it needs no update.
bool UpdateWorker::detectReader()
{
    qDebug() << "Detect RFID Reader started..";
    if (!setFileName())
        return false;
    const QString given = m_arguments.size() > 2 ? m_arguments.at(2) : QString();
    if (testReaderPort(given)) {
        // An empty path after a successful probe means the versions match, so the reader is not
        // opened.
        if (!m_comPath.isEmpty())
            startReader();
        return true;
    }
    for (const auto& [name, location] : m_lister()) {
        if (!testReaderPort(name))
            continue;
        if (!m_comPath.isEmpty()) {
            // The probe stored the short port name; the reader is opened by its system location
            // instead.
            setComPath(location);
            startReader();
        }
        return true;
    }
    // With maxScans 13, scans 1 to 12 each schedule another and the 13th gives up.
    if (++m_scanCount > m_timing.maxScans - 1) {
        qDebug() << "ERROR : DEDAD reader not detected.";
        emit quitApp();
    } else {
        QTimer::singleShot(m_timing.scanIntervalMs, this, &UpdateWorker::detectReader);
    }
    return false;
}

bool UpdateWorker::setFileName()
{
    // A missing argument yields an empty string, which the ".mfh" check below rejects.
    m_fileName = m_arguments.value(1);
    if (!m_fileName.contains(".mfh")) {
        qDebug() << "ERROR command string: update file '.mfh' not present.";
        emit quitApp();
        return false;
    }
    m_filePath = m_folder + "/" + m_fileName;
    if (!QFileInfo::exists(m_filePath)) {
        qDebug() << "ERROR : file '" << m_filePath << "' not found.";
        emit quitApp();
        return false;
    }
    return true;
}

// Probes one port and, on success, does more than report it: it starts the progress display,
// compares versions and stores the path, left empty when no update is needed.
bool UpdateWorker::testReaderPort(const QString& port)
{
    if (port.isEmpty())
        return false;
    QSerialPort serial;
    serial.setPortName(port);
    if (!serial.open(QIODevice::ReadWrite))
        return false;
    if (!serial.setDataBits(QSerialPort::Data8) || !serial.setStopBits(QSerialPort::OneStop) ||
        !serial.setParity(QSerialPort::NoParity) || !serial.setFlowControl(QSerialPort::NoFlowControl)) {
        serial.close();
        return false;
    }
    static const char request[] = {0x07, 0x00, 0x00};
    // A short write, silence or a wrong first byte moves on to the next rate; the port counts as
    // failed only after both.
    for (const qint32 rate : {115200, 460800}) {
        if (!serial.setBaudRate(rate)) {
            serial.close();
            return false;
        }
        // Bytes left over from the previous rate are dropped so they cannot pass for this answer.
        QByteArray answer;
        serial.clear();
        if (serial.write(request, 3) < 3)
            continue;
        serial.flush();
        wait(m_timing.probeWaitMs);
        answer.append(serial.readAll());
        m_out << "Port = '" << port << "' Buff = '" << answer.toHex().toUpper() << "' baudRate =" << serial.baudRate()
              << Qt::endl;
        if (answer.isEmpty() || answer.at(0) != 0x07)
            continue;

        // The version text starts at byte 3 and ends at the first zero byte. A shorter answer
        // gives an empty version, which never matches the package.
        QByteArray text = answer.mid(3);
        const int zero = text.indexOf('\0');
        if (zero >= 0)
            text.truncate(zero);
        const QString version = QString::fromLatin1(text);
        // The port is released before the caller opens the reader on it.
        serial.close();
        QString found = port;
        m_out << QString("DEDAD reader found on '%1'. Software version is: %2").arg(port, version) << Qt::endl;
        emit s_StartShow(QFileInfo(m_filePath).size());
        // The version follows the first 16 characters: "ABCDEFGHIJKLMNOP1.2.P.mfh" gives "1.2". A
        // name of 16 characters or fewer skips the comparison and is always installed.
        if (m_fileName.length() > 16) {
            const QString fileVersion = m_fileName.mid(16).remove(".P.mfh");
            qDebug() << "fileVersion =" << fileVersion << "readerVersion ="
                     << QString(version).remove('"').remove(5, 11);
            m_out << "#PROGRAM_VERSION;" << "tessamir;" << fileVersion << Qt::endl;
            if (!fileVersion.isEmpty() && version.contains(fileVersion)) {
                m_out << "The Reader has same version. Not need to upgrade." << Qt::endl;
                found.clear();
                emit s_EndShow();
            }
        }
        setComPath(found);
        return true;
    }
    serial.close();
    return false;
}

void UpdateWorker::setComPath(const QString& path)
{
    m_comPath = path;
    qDebug() << "Card reader port address = " << path;
}

void UpdateWorker::startReader()
{
    qDebug() << "Start reader on port: " << m_comPath;
    // Set only here; the retries in displayOpenStatus() call InitReader directly and so share one
    // time budget.
    m_startTime = now();
    m_reader->InitReader(m_comPath);
}

void UpdateWorker::displayOpenStatus(unsigned int samSerial, int samStatus, int readerStatus)
{
    const QString serial = QString::number(samSerial, 16);
    qDebug() << "SAM serial: " << serial << ", SAM status: " << samStatus << ", reader status: " << readerStatus;
    // Either status being nonzero counts as a failed open. By default it is retried after a
    // second's pause until five minutes have passed since startReader().
    if (samStatus != 0 || readerStatus != 0) {
        const qint64 elapsed = now() - m_startTime;
        if (elapsed <= m_openLimit) {
            QThread::msleep(ulong(m_timing.openRetryMs));
            m_reader->InitReader(m_comPath);
        } else {
            qDebug() << "detection time is over: " << elapsed / 60000;
            qDebug() << "SAM serial: " << serial << ", SAM status: " << samStatus
                     << ", reader status: " << readerStatus;
            detectionUnsuccesfull(serial, QString::number(samStatus), QString::number(readerStatus));
        }
        return;
    }
    qDebug() << "displayOpenStatus: " << "SAM serial: " << serial << ", SAM status: " << "0"
             << ", reader status: " << "0";
    qDebug() << "Start update ";
    m_reader->SpecCommand(SmartCardReader::SpecReadVersion, nullptr);
}

// Only logs. No s_EndShow follows, so the program ends when the bar runs out of ticks.
void UpdateWorker::detectionUnsuccesfull(const QString& samSerial, const QString&, const QString&)
{
    qDebug() << "detectionUnsuccesfull samSerial =" << samSerial;
}

void UpdateWorker::displaySpecCommandResult(SmartCardReader::eSpecCommandId command, int result, void* data)
{
    switch (command) {
    case SmartCardReader::SpecReadVersion:
        qDebug() << "VERSION READER: " << (data ? static_cast<const char*>(data) : "") << "result :" << result;
        qDebug() << "fileName: " << m_fileName;
        qDebug() << "filePath: " << m_filePath;
        // A failed read or download issues no further command, which leaves the ending to the
        // bar's tick limit.
        if (result == 0) {
            m_pathBytes = m_filePath.toLatin1();
            m_reader->SpecCommand(SmartCardReader::SpecDownloadFirmware, m_pathBytes.data());
        }
        qDebug() << "qApp->exec();";
        break;
    case SmartCardReader::SpecDownloadFirmware:
        qDebug() << "DOWNLOAD FW result :" << result;
        if (result == 0) {
            // The upgrade command takes the bare file name, whereas the download took the full
            // path.
            m_nameBytes = m_fileName.toLatin1();
            m_reader->SpecCommand(SmartCardReader::SpecUpgradeFirmware, m_nameBytes.data());
        }
        break;
    case SmartCardReader::SpecUpgradeFirmware:
        qDebug() << "UPGRADE FW result :" << result;
        qDebug() << "emit s_EndShow";
        // Results 0 and 1 both set the LEDs, but only 1 reboots the reader. Whatever the result,
        // s_EndShow is emitted so that the display finishes.
        if (result == 1 || result == 0)
            m_reader->SpecCommand(SmartCardReader::SpecSetLeds, &m_leds);
        if (result == 1)
            m_reader->SpecCommand(SmartCardReader::SpecReboot, nullptr);
        emit s_EndShow();
        break;
    case SmartCardReader::SpecReboot:
        qDebug() << "READER IS REBOOTING result :" << result;
        break;
    case SmartCardReader::SpecSetLeds:
        break;
    }
}

// --- ShowProgress ---------------------------------------------------------------------------

ShowProgress::ShowProgress(UpdateTiming timing) : m_timing(timing) {}

ShowProgress::~ShowProgress()
{
    delete m_timer;
}

// bar(3) is 3 dark and 17 light cells; a negative count is drawn as 0, and bar(21) is 21 dark
// cells.
QString ShowProgress::bar(int ticks)
{
    const int dark = ticks < 0 ? 0 : ticks;
    return QString(dark, Dark) + QString(dark < Cells ? Cells - dark : 0, Light);
}

// Takes the quotient of bytes as milliseconds. With divisor 120, 6000000 bytes give 50000 ms per
// tick; 24000000 give 200000, which is over the limit and becomes 20000. The divisor must not be
// zero.
qint64 ShowProgress::tickTime(qint64 size, int divisor)
{
    qint64 tick = size / divisor;
    if (tick > 100000)
        tick /= 10;
    return tick;
}

void ShowProgress::wait(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

void ShowProgress::initShowProgress(qint64 size)
{
    qDebug() << "ShowProgress::initShowProgress : updateFileSize = " << size;
    const qint64 tick = tickTime(size, m_timing.tickDivisor);
    qDebug() << "oneTicTime = " << tick;
    delete m_timer;
    // Created in this slot and not in the constructor, because a QTimer must be started from the
    // thread it belongs to, and the object changes threads after construction.
    m_timer = new QTimer;
    connect(m_timer, &QTimer::timeout, this, &ShowProgress::showProgress);
    m_ticks = 0;
    // Draws the first cell at once, so the limit is passed on the 20th timer tick: at 10000 ms per
    // tick, after 200 seconds.
    showProgress();
    if (m_timer)
        m_timer->start(int(tick));
}

void ShowProgress::showProgress()
{
    const int n = ++m_ticks;
    const QString text = bar(n);
    qDebug() << text;
    emit s_ShowProgress(text);
    if (n > Cells) {
        qDebug() << "ERROR : exit from timeout.";
        endShowProgress();
    }
}

// Reached from the worker's s_EndShow or from showProgress() on overrun. The timer stops first, as
// the event loop inside wait() would otherwise deliver more ticks and draw over the full bar.
void ShowProgress::endShowProgress()
{
    qDebug() << "ShowProgress::endShowProgress";
    if (m_timer)
        m_timer->stop();
    emit s_ShowProgress(bar(Cells));
    wait(m_timing.endWaitMs);
    emit s_quitApp();
}
