#pragma once
// Channel to the tag in the reader's field. Every frame is written to the NFC
// log both ways (the answer also after a failed exchange).
#include "Common/NFCDriver.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace NFC {

class ISO14443 {
public:
    explicit ISO14443(std::shared_ptr<Driver> driver);

    // `visible` limits how many leading bytes of the sent frame appear in the
    // log; the rest is masked (frames that carry a password or a key).
    bool TDX3(const std::vector<uint8_t>& send, std::vector<uint8_t>& received,
              size_t visible = SIZE_MAX);
    bool TDX4(const std::vector<uint8_t>& send, std::vector<uint8_t>& received);
    bool checkPresence();
    // What the driver kept of the last activation (false when it keeps none).
    bool getATS(std::vector<uint8_t>& ats);
    bool getATQA(uint16_t& atqa);
    bool getSAK(uint8_t& sak);
    bool getATQB(std::vector<uint8_t>& atqb);
    std::shared_ptr<Driver> driver() const { return m_driver; }

private:
    std::shared_ptr<Driver> m_driver;
};

} // namespace NFC
