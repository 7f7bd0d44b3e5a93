// The engine's modem data-usage accounting: while the modem device is
// connected, the byte counters of its data interface are sampled every
// "Modem/usageSec" seconds and the growth since the previous sample is added
// to the current month of a small INI store, which keeps six months.
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QJsonObject>

#include <ModemManagerQt/Manager>
#include <ModemManagerQt/ModemDevice>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>

#include "Engine.h"
#include "IPC.h"
#include "Texts.h"

namespace Ostrel {

namespace {

constexpr int MonthsKept = 6;
constexpr double BytesPerMegabyte = 1000000.0;

QString currentMonth()
{
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM"));
}

// Megabytes rounded to two decimals, as published.
double megabytes(quint64 bytes)
{
    return std::floor(0.5 + bytes / BytesPerMegabyte * 100.0) / 100.0;
}

// Growth of a counter since the previous sample. A counter below the previous
// one was restarted (the interface was created anew): all of it is new.
quint64 growth(quint64 previous, quint64 current)
{
    return current >= previous ? current - previous : current;
}

} // namespace

void Engine::setUpModemStats()
{
    const int seconds = config->modem().usageSec;
    if (seconds > 0) {
        connect(&statsTimer, &QTimer::timeout, this, &Engine::updateModemStats);
        statsTimer.setInterval(int(std::min<qint64>(qint64(seconds) * 1000, INT_MAX)));
    }
    // Months older than the current one and the five before it go; groups
    // that are no month are not ours to remove.
    const QDateTime oldest = QDateTime::currentDateTime().addMonths(-MonthsKept);
    WorkingFile::Values totals = stats.load();
    bool pruned = false;
    for (const QString& group : WorkingFile::groups(totals)) {
        const QDateTime month = QDateTime::fromString(group, QStringLiteral("yyyy-MM"));
        if (!month.isValid() || month >= oldest)
            continue;
        for (auto it = totals.begin(); it != totals.end();)
            it = it.key().startsWith(group + '/') ? totals.erase(it) : std::next(it);
        pruned = true;
    }
    if (pruned)
        (void)stats.save(totals);  // a failure is logged
}

void Engine::startMonitorModemStats()
{
    if (config->modem().usageSec <= 0 || statsTimer.isActive())
        return;
    log(Log::Info, "[Modem] Started monitoring Data usage");
    statsTimer.start();
    publishModemStats();
}

void Engine::stopMonitorModemStats()
{
    if (!statsTimer.isActive())
        return;
    log(Log::Info, "[Modem] Stopped monitoring Data usage");
    statsTimer.stop();
}

void Engine::updateModemStats()
{
    NetworkManager::Device::Ptr modem;
    for (const auto& device : NetworkManager::networkInterfaces()) {
        if (device && device->isValid() && device->interfaceName() != "lo" &&
            device->type() == NetworkManager::Device::Modem && mapDeviceState(device->state()) == Connected) {
            modem = device;
            break;
        }
    }
    if (!modem)
        return;
    const auto sample = getModemStats(modem);
    if (!sample)
        return;

    const WorkingFile::Values previous = snapshot.load();
    const quint64 received = quint64(sample->received);
    const quint64 sent = quint64(sample->sent);
    const quint64 receivedGrowth = growth(previous.value("rxbytes", 0).toULongLong(), received);
    const quint64 sentGrowth = growth(previous.value("txbytes", 0).toULongLong(), sent);

    // Totals are kept in 64 bits: a month past 4 GiB stays exact.
    const QString month = currentMonth();
    WorkingFile::Values totals = stats.load();
    totals.insert(month + "/rxbytes", totals.value(month + "/rxbytes", 0).toULongLong() + receivedGrowth);
    totals.insert(month + "/txbytes", totals.value(month + "/txbytes", 0).toULongLong() + sentGrowth);
    (void)stats.save(totals);  // a failure is logged; the totals held go on

    (void)snapshot.save({{"timestamp", quint32(QDateTime::currentSecsSinceEpoch())},
                         {"duration", sample->duration},
                         {"rxbytes", received},
                         {"txbytes", sent}});
    publishModemStats();
}

std::optional<Engine::ModemStats> Engine::getModemStats(const NetworkManager::Device::Ptr& modemDevice)
{
    const auto device = ModemManager::findModemDevice(modemDevice->udi());
    const auto modem = device ? device->modemInterface() : ModemManager::Modem::Ptr();
    const auto bearers = modem ? modem->listBearers() : ModemManager::Bearer::List();
    if (bearers.isEmpty() || !bearers.first()) {
        log(Log::Info, "[Modem] No bearer names the data interface of %s: no usage sample.",
            nameText(modemDevice).constData());
        return std::nullopt;
    }
    const QString statistics = counterDir + "/" + bearers.first()->interface() + "/statistics/";
    // A counter that cannot be read skips the sample: taken as 0 it would
    // count the whole counter again at the next good read.
    const auto received = readIntegerFromFile(statistics + "rx_bytes");
    const auto sent = readIntegerFromFile(statistics + "tx_bytes");
    if (!received || !sent) {
        log(Log::Warning, "[Modem] Could not read the byte counters in %s: sample skipped.",
            qUtf8Printable(statistics));
        return std::nullopt;
    }
    ModemStats sample;
    sample.received = *received;
    sample.sent = *sent;
    return sample;
}

std::optional<qint64> Engine::readIntegerFromFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A counter is one short line; the bound keeps a stray large file out.
    const QByteArray line = file.readLine(64).trimmed();
    bool ok = false;
    const qint64 value = line.toLongLong(&ok, 10);
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}

void Engine::publishModemStats()
{
    const WorkingFile::Values totals = stats.load();
    QJsonObject months;
    for (const QString& month : WorkingFile::groups(totals)) {
        months[month] = QJsonObject{{"upload", megabytes(totals.value(month + "/txbytes", 0).toULongLong())},
                                    {"download", megabytes(totals.value(month + "/rxbytes", 0).toULongLong())}};
    }
    const QString month = currentMonth();
    const double upload = totals.value(month + "/txbytes", 0).toULongLong() / BytesPerMegabyte;
    const double download = totals.value(month + "/rxbytes", 0).toULongLong() / BytesPerMegabyte;
    log(Log::Info, "[Modem] Publishing Data usage statistics (%s | U:%.1fM | D:%.1fM)", qUtf8Printable(month), upload,
        download);
    ipc->publishModemStats(months);
}

} // namespace Ostrel
