#include "CReaderBase.h"

#include "Log.h"

CReaderBase::~CReaderBase() = default;

bool CReaderBase::reportSuccess(const char* text, uint32_t code)
{
    nfc::logInfo("%s", text);
    m_status = code;
    return true;
}

bool CReaderBase::reportFailure(const char* text, uint32_t code)
{
    nfc::logError("%s", text);
    m_status = code;
    return false;
}
