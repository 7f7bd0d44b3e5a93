#pragma once
// The authenticated DESFire read through a MIFARE SAM, as one body shared by
// every peer that serves NFC::Reader: unlock the SAM, create the enciphered
// file on the card, find the card again and read the file back through a
// fresh authentication (refused before it) in a fresh field.
#include "Common/NFCReader.h"
#include "reader_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace readertest {

// `stored` gives the file as the card holds it, when the peer lets a test
// look into its card (nothing otherwise).
inline void writeAndReadBack(NFC::Reader& reader, const std::function<std::optional<Bytes>()>& stored)
{
    ASSERT_TRUE(reader.enableRF());
    auto sam = std::dynamic_pointer_cast<NFC::MifareSAM>(reader.turnOnSam(SAM_SLOT));
    ASSERT_NE(sam, nullptr);
    ASSERT_EQ(sam->lockUnlock(UNLOCK_KEY, 0, 0), 0);
    {
        auto tag = std::dynamic_pointer_cast<NFC::DESFire>(reader.searchTag(200));
        ASSERT_NE(tag, nullptr);
        ASSERT_EQ(createFile(*tag, sam), 0);
    }
    if (const auto content = stored()) {
        ASSERT_EQ(*content, fileContent());
    }

    // A fresh field: the card leaves its session and answers the search again.
    ASSERT_TRUE(reader.enableRF());
    auto tag = std::dynamic_pointer_cast<NFC::DESFire>(reader.searchTag(200));
    ASSERT_NE(tag, nullptr);
    Bytes read;
    tag->assignSAM(sam);
    ASSERT_EQ(tag->selectApplication(AID), 0);
    EXPECT_EQ(tag->readData(FILE_NO, 0, 100, read), NFC::DESFire::PermissionDenied) << "not authenticated";
    ASSERT_EQ(readFile(*tag, sam, read), 0);
    EXPECT_EQ(read, fileContent());
}

} // namespace readertest
