/*
 * Sends a list of register and value pairs in one request; type A and type B differ only in the
 * operation code and share one status.
 */
#include "CAntennaTuning.h"

#include "ClientCall.h"
#include "Operation.h"

namespace nfc {

CAntennaTuning::CAntennaTuning(CProtocolExt& packet) : m_packet(packet) {}
CAntennaTuning::~CAntennaTuning() = default;

bool CAntennaTuning::setTypeARegisters(const Registers& registers)
{
    return upload(Op::SET_TYPE_A_REGISTERS, registers);
}

bool CAntennaTuning::setTypeBRegisters(const Registers& registers)
{
    return upload(Op::SET_TYPE_B_REGISTERS, registers);
}

Status CAntennaTuning::getLastError() const
{
    return detail::lastError(m_packet, m_status);
}

bool CAntennaTuning::upload(uint8_t operation, const Registers& registers)
{
    detail::ClientCall c(m_packet, m_status);
    if (registers.empty())
        return c.reject();
    c.begin(operation);
    // Address and value alternate in list order, and a register listed twice is sent twice.
    for (const auto& [reg, value] : registers)
        c.add(Tag::REGISTER_ADDRESS, reg).add(Tag::REGISTER_VALUE, value);
    return c.exchange(0);
}

} // namespace nfc
