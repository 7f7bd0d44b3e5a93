#include "app/SmartCardReader.h"

#include "app/FirmwareTransfer.h"
#include "calypso/Trace.h"
#include "coupler/DedadCore.h"
#include "coupler/SamSlots.h"

#include <QFileInfo>

#include <cstring>

#define SCR(...) CscTrace("smartcardreader", "DFT", __func__, 0, 1, __VA_ARGS__)

namespace {

constexpr int VersionSize = 128;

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
    uint32_t registered = 0;
    CscCoupleurGetInfo(11, &registered);
    if (!registered)
        DedadCoreRegister();
    // The card detection runs in this thread; the updater never starts it.
    m_detectionThread.setObjectName("SmartCardReader");
    moveToThread(&m_detectionThread);
}

SmartCardReader::~SmartCardReader()
{
    m_detectionThread.quit();
    m_detectionThread.wait();
    CscCoupleurCloseSam();
    CscCoupleurClose();
}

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
        std::memset(config.Port, 0, sizeof config.Port);
        std::strncpy(config.Port, portBytes.constData(), sizeof config.Port - 1);
        CscCoupleurSetRouteCardConfig(&config);
        if (CscCoupleurOpen(4) != 0) {
            SCR("Error opening reader");
            CscCoupleurSetLinkSpeed(115200);
            samStatus = readerStatus = -1;
        } else {
            CscCoupleurSetLinkSpeed(115200);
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
                if (CscCoupleurOpenSam(0) != 1) {
                    SCR("Error opening SAM");
                    samStatus = -1;
                }
            }
        }
    }
    const int slot = samInfo(0, 32);
    emit ReaderStatus(unsigned(samInfo(slot, 17)), samStatus, readerStatus);
}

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
        CscCoupleurSpecialWrite(9, 0, reinterpret_cast<const uint8_t*>(name), int(std::strlen(name)));
        result = CscCoupleurSpecialRead(9, 0, nullptr);
        break;
    }
    case SpecReboot:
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
