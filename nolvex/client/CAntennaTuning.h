#pragma once
// Front-end register values that the RC663 hardware layer applies after its
// type A or type B protocol settings (at most 32 pairs per card type).
#include <cstdint>
#include <utility>
#include <vector>

#include "CProtocolExt.h"
#include "Export.h"

namespace nfc {

class NOLVEX_EXPORT CAntennaTuning {
public:
    // Register number and value.
    using Registers = std::vector<std::pair<uint8_t, uint8_t>>;

    explicit CAntennaTuning(CProtocolExt& packet);
    virtual ~CAntennaTuning();
    CAntennaTuning(const CAntennaTuning&) = delete;
    CAntennaTuning& operator=(const CAntennaTuning&) = delete;

    // An empty list is refused without sending.
    virtual bool setTypeARegisters(const Registers& registers);
    virtual bool setTypeBRegisters(const Registers& registers);
    virtual Status getLastError() const;

private:
    bool upload(uint8_t operation, const Registers& registers);

    CProtocolExt& m_packet;
    Status m_status = OK;
};

} // namespace nfc
