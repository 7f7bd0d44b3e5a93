#pragma once
// SAM helpers of the two Ultralight EV1 layouts, which keep the password key
// and the signature key active as offline keys on two logical channels.
#include "Protocols/MifareSAM.h"

#include <cstdint>
#include <vector>

namespace UlvoLUC {

// SAM key entries (version 0) and the logical channels they are kept on.
constexpr uint8_t PasswordChannel = 1, PasswordEntry = 21;
constexpr uint8_t SignatureChannel = 2, SignatureEntry = 22;

// Switches the SAM to a logical channel for the life of the scope.
class ChannelScope {
public:
    ChannelScope(NFC::SAM& sam, uint8_t channel) : m_sam(sam), m_previous(sam.logicalChannel())
    {
        m_sam.setLogicalChannel(channel);
    }
    ~ChannelScope() { m_sam.setLogicalChannel(m_previous); }
    ChannelScope(const ChannelScope&) = delete;
    ChannelScope& operator=(const ChannelScope&) = delete;

private:
    NFC::SAM& m_sam;
    uint8_t m_previous;
};

// An activated key as remembered by a reader: channel, entry and version.
constexpr uint32_t keyId(uint8_t channel, uint8_t entry, uint8_t version)
{
    return static_cast<uint32_t>(channel) << 16 | static_cast<uint32_t>(entry) << 8 | version;
}

// Whether an activation in `active` still holds in the SAM. A remote SAM
// serves other instances between our commands, so there a remembered
// activation says nothing and the key is activated before each use.
bool stillActive(const std::vector<uint32_t>& active, uint32_t id, const NFC::MifareSAM& sam);

// Password (cryptogram bytes 0-3) and PACK (bytes 4-5), most significant
// byte first, from the SAM's encipherment of the UID.
void passwordFrom(std::vector<uint8_t> cryptogram, uint32_t& password, uint16_t& pack);

} // namespace UlvoLUC
