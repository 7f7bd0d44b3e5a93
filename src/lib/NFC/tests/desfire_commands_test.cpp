// DESFire command set: frames, chaining both ways, transactions and the
// status texts, against the simulated card and scripted answers.
#include "desfire_fixture.h"

using namespace desfiretest;

namespace {

class DESFireCommands : public DESFireFixture {
protected:
    // Each test starts with an application selected and no key authenticated. Files made with
    // access rights 0xEEEE are open to all, which is why most tests need no key.
    void SetUp() override {
        DESFireFixture::SetUp();
        makeApplication(*card, KeyType::TDES, [](uint8_t) { return Bytes(16, 0); });
        client = present(card);
        ASSERT_EQ(client->selectApplication(aid), 0);
    }

    std::shared_ptr<sim::DESFireCard> card = std::make_shared<sim::DESFireCard>();
    std::shared_ptr<NFC::DESFire> client;
};

TEST_F(DESFireCommands, SelectOfAMissingApplicationReturnsTheCardStatusAndItsText) {
    EXPECT_EQ(client->selectApplication(3), 0xA0);
    // The application ID goes out with its low byte first: 3 becomes 03 00 00.
    EXPECT_EQ(sent().back(), hex("5A030000"));
    EXPECT_EQ(client->errorstr(0xA0), "Requested Application ID not present on PICC");
}

TEST_F(DESFireCommands, HundredByteWriteGoesOutAsSixtyBytesAndAContinuationFrame) {
    ASSERT_EQ(client->createDataFile(1, NFC::DESFire::Plain, 0xEEEE, 200), 0);
    const Bytes data = counting(100, 1);
    const size_t before = sent().size();
    ASSERT_EQ(client->writeData(1, 0, data), 0);
    ASSERT_EQ(sent().size(), before + 2);
    // The first frame has 8 bytes of header (command, file number, 3-byte offset 0 and 3-byte
    // length 0x64 = 100, low byte first) and 52 of data, 60 in all.
    EXPECT_EQ(sent()[before], hex("3D01000000640000") + Bytes(data.begin(), data.begin() + 52));
    // The other 100 - 52 = 48 bytes follow the AF byte.
    EXPECT_EQ(sent()[before + 1], Bytes{0xAF} + Bytes(data.begin() + 52, data.end()));
    EXPECT_EQ(Bytes(card->file(aid, 1)->data.begin(), card->file(aid, 1)->data.begin() + 100), data);
}

TEST_F(DESFireCommands, ChainedReadConcatenatesTheFramesWithoutStatusBytes) {
    ASSERT_EQ(client->createDataFile(1, NFC::DESFire::Plain, 0xEEEE, 150), 0);
    const Bytes data = counting(150, 7);
    ASSERT_EQ(client->writeData(1, 0, data), 0);
    const size_t before = sent().size();
    Bytes read{0x55}; // appended to, not replaced
    ASSERT_EQ(client->readData(1, 0, 150, read), 0);
    EXPECT_EQ(read, Bytes{0x55} + data);
    // Each answer has a status byte and at most 59 data bytes. The status must be taken off every
    // frame, or it would end up inside the data.
    ASSERT_EQ(sent().size(), before + 3); // 59 + 59 + 32 bytes
    EXPECT_EQ(sent()[before + 1], Bytes{0xAF});
    EXPECT_EQ(sent()[before + 2], Bytes{0xAF});
}

TEST_F(DESFireCommands, ApplicationIdsOverTwoFrames) {
    for (uint32_t id = 0x100; id < 0x100 + 24; ++id)
        card->addApplication(id, 0x0F, {{}});
    // The list is asked for at card level, application 0, and not inside the application that the
    // fixture selected.
    ASSERT_EQ(client->selectApplication(0), 0);
    std::vector<uint32_t> ids;
    ASSERT_EQ(client->getApplicationIDs(ids), 0);
    // The 24 new applications and the one of the fixture. At 3 bytes each that is 75, more than
    // the 59 that fit in one answer.
    EXPECT_EQ(ids.size(), 25u);
    EXPECT_EQ(sent().back(), Bytes{0xAF});
}

TEST_F(DESFireCommands, CreateFramesCarryTheSettingBytes) {
    ASSERT_EQ(client->selectApplication(0), 0);
    ASSERT_EQ(client->createApplication(0x0A0B0C, {true, true, true, true, 0}, {1}), 0);
    // The ID 0x0A0B0C is sent as 0C 0B 0A. The four flags fill the low bits of the settings byte,
    // 0F, and the last byte is the number of keys.
    EXPECT_EQ(sent().back(), hex("CA0C0B0A0F01"));
    // Creating an application does not select it, and files can be created only inside one.
    ASSERT_EQ(client->selectApplication(aid), 0);
    ASSERT_EQ(client->createValueFile(2, NFC::DESFire::Plain, 0xEEEE, 0, 1000, 100, false, true), 0);
    // The limits and the start value are 4 bytes each, low byte first: 1000 = 0x3E8 gives E8 03 00
    // 00. In the last byte bit 0 is limited credit, off here, and bit 1 is the last argument, so
    // true gives 02.
    EXPECT_EQ(sent().back(), hex("CC0200EEEE00000000E803000064000000") + Bytes{0x02});
    // File 2 exists already, if as another type, and the card answers with its duplicate error.
    EXPECT_EQ(client->createDataFile(2, NFC::DESFire::Plain, 0xEEEE, 8), 0xDE);
}

TEST_F(DESFireCommands, FileSettingsOfDataValueAndRecordFiles) {
    // 283 is 0x11B and does not fit in one byte, so the test fails if only the low byte of the
    // size is taken.
    ASSERT_EQ(client->createDataFile(1, NFC::DESFire::MACed, 0x1234, 283), 0);
    ASSERT_EQ(client->createValueFile(2, NFC::DESFire::Plain, 0xEEEE, 5, 900, 50, true, false), 0);
    ASSERT_EQ(client->createCyclicRecordFile(3, NFC::DESFire::Enciphered, 0xEEEE, 16, 5), 0);
    // The same object is used for all three files. What a call fills in depends on the file type,
    // so check only the fields of the type just read.
    NFC::DESFire::FileSettings s;
    ASSERT_EQ(client->getFileSettings(1, s), 0);
    EXPECT_EQ(s.fileType, 0u);
    EXPECT_EQ(s.commSet, NFC::DESFire::MACed);
    EXPECT_EQ(s.accessRights, 0x1234);
    EXPECT_EQ(s.fileSize, 283u);
    ASSERT_EQ(client->getFileSettings(2, s), 0);
    EXPECT_EQ(s.fileType, 2u);
    EXPECT_EQ(s.lowerLimit, 5u);
    EXPECT_EQ(s.upperLimit, 900u);
    EXPECT_TRUE(s.limitedCreditEnabled);
    ASSERT_EQ(client->getFileSettings(3, s), 0);
    EXPECT_EQ(s.recordSize, 16u);
    EXPECT_EQ(s.maxRecords, 5u);
    EXPECT_EQ(s.currentRecords, 0u);
    // 0xF0 is the card's status for a file that does not exist.
    EXPECT_EQ(client->getFileSettings(9, s), 0xF0);
}

TEST_F(DESFireCommands, CreditDebitAndLimitedCreditTakeEffectOnCommit) {
    ASSERT_EQ(client->createValueFile(2, NFC::DESFire::Plain, 0xEEEE, 0, 1000, 100, true, false), 0);
    uint32_t value = 0;
    ASSERT_EQ(client->credit(2, 50), 0);
    ASSERT_EQ(client->getValue(2, value), 0);
    EXPECT_EQ(value, 100u) << "a credit is pending until commit";
    ASSERT_EQ(client->commitTransaction(), 0);
    ASSERT_EQ(client->getValue(2, value), 0);
    EXPECT_EQ(value, 150u);

    ASSERT_EQ(client->debit(2, 30), 0);
    // The abort throws the pending debit away, so the value stays at 150.
    ASSERT_EQ(client->abortTransaction(), 0);
    ASSERT_EQ(client->getValue(2, value), 0);
    EXPECT_EQ(value, 150u);

    // 150 - 151 would fall below the lower limit of 0.
    EXPECT_EQ(client->debit(2, 151), 0xBE);
    ASSERT_EQ(client->debit(2, 30), 0);
    ASSERT_EQ(client->commitTransaction(), 0);
    ASSERT_EQ(client->limitedCredit(2, 20), 0);
    ASSERT_EQ(client->commitTransaction(), 0);
    ASSERT_EQ(client->getValue(2, value), 0);
    // 150 - 30 + 20 = 140. The limited credit of 20 is accepted because the committed debit of 30
    // allows up to that amount.
    EXPECT_EQ(value, 140u);
    EXPECT_EQ(client->limitedCredit(2, 5), 0xBE) << "one limited credit per debit transaction";
    // Refused or not, the command did go out: 1C, the file number, then the amount as 4 bytes with
    // the low byte first.
    EXPECT_EQ(sent()[sent().size() - 1], hex("1C0205000000"));
}

TEST_F(DESFireCommands, BackupAndRecordFilesKeepChangesPendingUntilCommit) {
    ASSERT_EQ(client->createBackupFile(1, NFC::DESFire::Plain, 0xEEEE, 4), 0);
    ASSERT_EQ(client->writeData(1, 0, {1, 2, 3, 4}), 0);
    Bytes read;
    ASSERT_EQ(client->readData(1, 0, 4, read), 0);
    // A read returns the last committed state, here still the zeros of the new file.
    EXPECT_EQ(read, Bytes(4, 0));
    ASSERT_EQ(client->commitTransaction(), 0);
    read.clear();
    ASSERT_EQ(client->readData(1, 0, 4, read), 0);
    EXPECT_EQ(read, (Bytes{1, 2, 3, 4}));

    // Three records of which two can be kept: the third is the spare.
    ASSERT_EQ(client->createCyclicRecordFile(3, NFC::DESFire::Plain, 0xEEEE, 2, 3), 0);
    ASSERT_EQ(client->createLinearRecordFile(4, NFC::DESFire::Plain, 0xEEEE, 2, 2), 0);
    for (uint8_t r = 1; r <= 3; ++r) {
        ASSERT_EQ(client->writeRecord(3, 0, {r, r}), 0);
        // The linear file is full after two records, so the third write is refused. The cyclic
        // write of the same round is not lost by that: the commit succeeds and record 3, 3 is
        // found below.
        EXPECT_EQ(client->writeRecord(4, 0, {r, r}), r <= 2 ? 0 : 0xBE);
        ASSERT_EQ(client->commitTransaction(), 0);
    }
    read.clear();
    ASSERT_EQ(client->readRecords(3, 0, 0, 4, read), 0);
    // A record count of 0 reads all records, oldest first. 1, 1 is gone because the cyclic file
    // has dropped its oldest record for the third one.
    EXPECT_EQ(read, (Bytes{2, 2, 3, 3}));
    read.clear();
    // With an offset of 0 and a count of 1 the newest record is returned.
    ASSERT_EQ(client->readRecords(3, 0, 1, 2, read), 0);
    EXPECT_EQ(read, (Bytes{3, 3}));
    // Three records are asked for, but the file keeps two.
    EXPECT_EQ(client->readRecords(3, 0, 3, 6, read), 0xBE);

    ASSERT_EQ(client->clearRecordFile(4), 0);
    // Clearing is part of the transaction like a write, so the file is empty only after the
    // commit.
    ASSERT_EQ(client->commitTransaction(), 0);
    EXPECT_EQ(client->readRecords(4, 0, 1, 2, read), 0xBE);
}

TEST_F(DESFireCommands, FailedExchangeIsATimeout) {
    // The select below is the exchange that gets lost. 0xFFFD comes from this layer, as there is
    // no card status to pass on.
    driver->dropExchange(1);
    EXPECT_EQ(client->selectApplication(aid), 0xFFFD);
    EXPECT_EQ(client->errorstr(0xFFFD), "Timeout waiting for transponder response");
}

TEST_F(DESFireCommands, FormatNeedsTheMasterKey) {
    ASSERT_EQ(client->selectApplication(0), 0);
    EXPECT_EQ(client->format(), 0xAE);
    // Application 0 is selected, so key 0 here is the master key of the card and not that of an
    // application.
    ASSERT_EQ(client->authenticate(0, NFC::DESFire::FactoryKey), 0);
    ASSERT_EQ(client->format(), 0);
    EXPECT_FALSE(card->hasApplication(aid));
}

// --- scripted answers ----------------------------------------------------------

class DESFireScripted : public DESFireFixture {
protected:
    // Each call puts a new card with its own list of answers in the field and returns a new
    // client, so the checks do not influence one another.
    std::shared_ptr<NFC::DESFire> with(std::vector<Bytes> answers) {
        return present(std::make_shared<ScriptedCard>(std::move(answers)));
    }
};

TEST_F(DESFireScripted, WriteStopsWhenTheCardEndsEarlyOrReportsTheCardStillWaiting) {
    EXPECT_EQ(with({{0x00}})->writeData(1, 0, Bytes(100, 0x11)), 0);
    // Status 00 after the first frame ends the command, and the remaining 48 bytes are not sent.
    EXPECT_EQ(sent().size(), 1u);
    // Both frames are out and the card still asks for more. With no data left, the AF is handed to
    // the caller as the result.
    EXPECT_EQ(with({{0xAF}, {0xAF}})->writeData(1, 0, Bytes(100, 0x11)), 0xAF);
    // The second answer is empty and has not even a status byte.
    EXPECT_EQ(with({{0xAF}, {}})->writeData(1, 0, Bytes(100, 0x11)), 0xFFFE);
}

TEST_F(DESFireScripted, ShortAnswersAreInvalidResponseSizes) {
    std::vector<uint32_t> ids;
    // Seven bytes follow the status, which is two IDs of 3 bytes and one byte too many. The whole
    // list is refused, so ids stays empty.
    EXPECT_EQ(with({hex("0001000002000000")})->getApplicationIDs(ids), 0xFFFE);
    EXPECT_TRUE(ids.empty());
    // One ID in each of two frames. The AF of the first frame makes the client ask for the next
    // one.
    EXPECT_EQ(with({hex("AF010000"), hex("00020000")})->getApplicationIDs(ids), 0);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));

    NFC::DESFire::FileSettings s;
    // A value file needs 17 bytes after the status: 4 common ones, three 4-byte numbers and a flag
    // byte. This answer has 16, so the flag is missing.
    EXPECT_EQ(with({hex("000200EEEE") + Bytes(12, 0)})->getFileSettings(2, s), 0xFFFE);
    EXPECT_EQ(with({{0x00}})->getFileSettings(2, s), 0xFFFE);

    uint32_t value = 7;
    // The status byte and one to three of the four value bytes.
    for (size_t n : {2u, 3u, 4u})
        EXPECT_EQ(with({Bytes(n, 0)})->getValue(1, value), 0xFFFE) << n;
    // An error status goes before the length check, so the caller sees the card's reason and not a
    // size error.
    EXPECT_EQ(with({{0x9D}})->getValue(1, value), 0x9D);
    EXPECT_EQ(value, 7u);
}

TEST(DESFireTexts, StatusCodesAndVersionText) {
    // No reader is needed, because errorstr() only looks up texts here and nothing is sent.
    NFC::DESFire d(nullptr, {}, {});
    EXPECT_EQ(d.errorstr(0x00), "None");
    EXPECT_EQ(d.errorstr(0xBE), "Attempt to read/write data beyond the file's/record's limits");
    EXPECT_EQ(d.errorstr(0xFFFE), "Invalid response size");
    EXPECT_EQ(d.errorstr(0x1234), "Unknown error");
    // No SAM operation has failed yet, so the text is the one for SAM error 0.
    EXPECT_EQ(d.errorstr(0xFFFC), NFC::MifareSAM::errorToStr(0));

    NFC::DESFire::Version v;
    // The upper seven bits are the exponent of two: 0x18 >> 1 = 12 gives 4096 bytes.
    v.hardware.storageSize = 0x18;
    v.software.majorVersion = 1;
    // Year and week are BCD, so 0x19 prints as 2019 and 0x23 as week 23, not 35.
    v.productionYear = 0x19;
    v.productionWeek = 0x23;
    v.uid = hex("04526374859600");
    const std::string text = v.toString();
    EXPECT_EQ(text.substr(0, text.find('\n')), "--- DESFire EV1 (4K) -------------------------");
    EXPECT_NE(text.find("Storage size : 4096 byte(s)\n"), std::string::npos);
    EXPECT_NE(text.find("Production   : 2019 (wk 23)\n"), std::string::npos);
    EXPECT_NE(text.find("UID          : 04526374859600\n"), std::string::npos);
    // The closing line has no line break after it, which is why the part behind the last one is
    // the line itself.
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), std::string(46, '-'));

    v.software.majorVersion = 2;
    v.hardware.storageSize = 0x1A;
    EXPECT_EQ(v.toString().substr(0, 24), "--- DESFire EV2 (8K) ---");
    EXPECT_NE(v.toString().find("Storage size : 8192 byte(s)"), std::string::npos);
    // The lowest bit says that the size lies between two powers of two. The text gives the lower
    // one: 0x19 >> 1 = 12, so 4096 again.
    v.hardware.storageSize = 0x19;
    EXPECT_NE(v.toString().find("Storage size : 4096 byte(s)"), std::string::npos);
}

TEST(DESFireSimulator, AnswersIso7816WrappedCommands) {
    sim::DESFireCard card;
    // The native command 0x60 sits in the INS byte of an APDU of class 90.
    auto answer = card.exchange4(hex("9060000000"));
    ASSERT_TRUE(answer);
    // Seven bytes of version data and two status bytes. The native status AF becomes the second
    // status byte after 91 and says that more frames follow.
    EXPECT_EQ(answer->size(), 9u);
    EXPECT_EQ(Bytes(answer->end() - 2, answer->end()), hex("91AF"));
    // The ID 01 02 03 is the command data, with its length 03 in front. No such application
    // exists, so the answer is the status alone.
    answer = card.exchange4(hex("905A00000301020300"));
    EXPECT_EQ(*answer, hex("91A0"));
}

} // namespace
