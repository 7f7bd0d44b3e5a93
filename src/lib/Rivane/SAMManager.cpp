#include "SAMManager.h"

namespace RFID {

SAMManager::SAMManager(std::shared_ptr<NFC::Reader> reader, const Config& config)
    : m_reader(std::move(reader)), m_config(config), m_slotCount(m_reader ? m_reader->numberOfSlots() : 0)
{
}

void SAMManager::probe() {}

std::shared_ptr<SAM> SAMManager::sam(int) const
{
    return nullptr;
}

std::vector<std::shared_ptr<SAM>> SAMManager::sams() const
{
    return {};
}

std::vector<bool> SAMManager::slots() const
{
    std::lock_guard lock(m_mutex);
    return std::vector<bool>(static_cast<size_t>(m_slotCount), false);
}

Error SAMManager::executeSamCommand(int slot, int, const std::string&, const nlohmann::json&, nlohmann::json&)
{
    if (!sam(slot))
        return Error(Error::NoActiveSAM, "SAM in requested slot, is not initialized");
    return Error(Error::UnsupportedCommand);
}

} // namespace RFID
