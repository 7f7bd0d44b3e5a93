#pragma once
// The reader's LEDs, one output per wiring: none, three or four platform
// GPIOs, the port of an SC18IM700 bridge on the RC663's serial line, or four
// pads of the RC663. The mask's bits 7 to 4 are the four LEDs (set = on);
// bits 3 to 0 are not used.
#include <cstdint>
#include <memory>
#include <vector>

#include "hal/CGPIO.h"

class CDevSerial;
class CRC663Base;

class CLed {
public:
    // 0 when the output is ready, 1 when it failed.
    virtual int init() = 0;
    virtual void set(uint8_t mask) = 0;

protected:
    // Owners delete the concrete output they created.
    ~CLed() = default;
};

class CLedStub final : public CLed {
public:
    CLedStub();
    int init() override { return 0; }
    void set(uint8_t) override {}
};

// LEDs on platform GPIOs; each output lists its GPIOs.
class CLedGpio : public CLed {
public:
    int init() override;

protected:
    explicit CLedGpio(std::vector<int> ids);
    ~CLedGpio() = default;
    hal::CGPIO& gpio(size_t index) { return *m_gpios[index]; }

private:
    std::vector<std::unique_ptr<hal::CGPIO>> m_gpios;
};

class CLedFourGpio final : public CLedGpio {
public:
    CLedFourGpio(); // GPIOs 8, 9, 10, 11 for bits 7, 6, 5, 4
    void set(uint8_t mask) override;
};

class CLedThreeGpio final : public CLedGpio {
public:
    CLedThreeGpio(); // GPIOs 8, 10, 11 for bits 7, 5, 4; bit 6 lights 10 and 11
    void set(uint8_t mask) override;
};

class CLedSC18IM final : public CLed {
public:
    explicit CLedSC18IM(CDevSerial* line);
    int init() override;
    void set(uint8_t mask) override;

private:
    bool readRegister(uint8_t reg, uint8_t* value);
    bool writeRegister(uint8_t reg, uint8_t value);

    CDevSerial* m_line;
};

class CLedRc663 final : public CLed {
public:
    explicit CLedRc663(CRC663Base* chip);
    int init() override; // always 0
    void set(uint8_t mask) override;

private:
    CRC663Base* m_chip;
    bool m_padOrder = false;
};
