#pragma once
// The terminal's identity: its board type ("boardType" of the platform
// settings, default 1).
namespace hal {

class CIdent {
public:
    bool open();
    // The board type, or -1 when open failed or was not called.
    int getBoardType() const { return m_boardType; }

private:
    int m_boardType = -1;
};

} // namespace hal
