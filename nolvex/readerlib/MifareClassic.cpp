#include "MifareClassic.h"

uint16_t mfc_init(MifareClassic* block, uint32_t blockSize, void* mifare, void* keyStore)
{
    if (!block || blockSize != sizeof(MifareClassic))
        return rlStatus(RL_COMP_CLASSIC, RL_INVALID_BLOCK);
    *block = MifareClassic{rlBlockId(RL_COMP_CLASSIC, 0x01), mifare, keyStore};
    return 0;
}
