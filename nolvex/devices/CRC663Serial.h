#pragma once
// The RC663 on its UART over the shared serial line. Register traffic is
// queued and sent in bursts (writes first, reads at the end), with the
// chip's write echoes checked.
#include <string>

#include "CDevSerial.h"
#include "CRC663Base.h"

class CDeferredSerial {
public:
    explicit CDeferredSerial(CDevSerial* line);
    ~CDeferredSerial();
    CDeferredSerial(const CDeferredSerial&) = delete;
    CDeferredSerial& operator=(const CDeferredSerial&) = delete;

    bool queueWrite(uint8_t reg, uint8_t value, bool deferred);
    bool queueRead(uint8_t reg, uint8_t* value);
    bool readFifo(uint8_t* buffer, uint32_t length);
    // Sends what is queued and reads the echoes and the read bytes; the
    // queue is empty afterwards whatever the outcome.
    bool flush(uint8_t* buffer = nullptr);
    void drop();

private:
    CDevSerial* m_line;
    uint8_t m_fifoRegister = 0x05;
    std::string m_tx;
    std::string m_rx;
    uint32_t m_writes = 0;
    uint32_t m_reads = 0;
};

class CRC663Serial : public CRC663Base {
public:
    explicit CRC663Serial(CDevSerial* line) : m_writer(line), m_line(line) {}

    bool init() override;
    bool writeReg(uint8_t reg, uint8_t value) override;
    bool readReg(uint8_t reg, uint8_t* value) override;
    bool writeFIFO(const uint8_t* data, uint32_t length) override;
    bool readFIFO(uint8_t* buffer, uint32_t length) override;
    bool emdTransmit() override { return false; }

private:
    bool readVersionAt(int speedIndex);

    CDeferredSerial m_writer;
    CDevSerial* m_line;
};
