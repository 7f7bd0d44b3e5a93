#include "RFIDManager.h"

#include "RFIDManagerImpl.h"

namespace RFID {

Manager::Manager(const Config& config, std::shared_ptr<NFC::Reader> reader)
    : m_impl(std::make_unique<Impl>(config, std::move(reader)))
{
    m_impl->cardAutoRead.connect([this](std::shared_ptr<Card> card, std::shared_ptr<RFID::Error> error) {
        cardAutoRead.emit(card, error);
    });
    m_impl->errorOccurred.connect([this](RFID::Error error) { errorOccurred.emit(error); });
    m_impl->infoChanged.connect([this](Info info) { infoChanged.emit(info); });
    m_impl->cardFound.connect([this](std::shared_ptr<NFC::Tag> tag) { cardFound.emit(tag); });
    m_impl->cardRemoved.connect([this](std::shared_ptr<NFC::Tag> tag) { cardRemoved.emit(tag); });
    m_impl->samChanged.connect([this](const SAM::Info& info) { samChanged.emit(info); });
    m_impl->samFound.connect([this](const SAM::Info& info) { samFound.emit(info); });
    m_impl->samRemoved.connect([this](const SAM::Info& info) { samRemoved.emit(info); });
    m_impl->stateChanged.connect([this](State state) { stateChanged.emit(state); });
    m_impl->updateProgress.connect([this](int percent, int minutes, int seconds) {
        updateProgress.emit(percent, minutes, seconds);
    });
}

Manager::~Manager() = default;

void Manager::setOwnBase(const std::string& base)
{
    m_impl->setOwnBase(base);
}

void Manager::runSync()
{
    m_impl->run(true);
}

void Manager::stop()
{
    m_impl->stop();
}

Info Manager::info() const
{
    return m_impl->info();
}

Manager::Status Manager::status() const
{
    return m_impl->status();
}

RFID::Error Manager::error() const
{
    return m_impl->error();
}

bool Manager::enableRF(bool autoread, unsigned usageLogs, unsigned topupLogs)
{
    return m_impl->enableRF(autoread, usageLogs, topupLogs);
}

bool Manager::disableRF()
{
    return m_impl->disableRF();
}

std::shared_ptr<Card> Manager::readCard(const std::string& templateName, unsigned usageLogs, unsigned topupLogs)
{
    return m_impl->readCard(templateName, usageLogs, topupLogs);
}

std::shared_ptr<Card> Manager::writeCard(const VariantMap& data, const std::string& templateName)
{
    return m_impl->writeCard(data, templateName);
}

std::shared_ptr<Card> Manager::createCard(const std::string& templateName, const VariantMap& data)
{
    return m_impl->createCard(templateName, data);
}

bool Manager::unlockSam(int slot, std::shared_ptr<Key> key)
{
    return m_impl->unlockSam(slot, key);
}

bool Manager::samCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                         nlohmann::json& result)
{
    return m_impl->samCommand(slot, channel, command, args, result);
}

bool Manager::beep(int volume, int frequency, int onMs, int offMs)
{
    return m_impl->beep(volume, frequency, onMs, offMs);
}

bool Manager::beepOK()
{
    return m_impl->beepOK();
}

bool Manager::beepError()
{
    return m_impl->beepError();
}

} // namespace RFID
