// The Quectel file store over AT against the simulated modem: listings,
// deletion, uploads with their reported size and checksum, and the checksum.
#include <QFile>

#include <gtest/gtest.h>

#include "LotvarTest.h"
#include "ModemFixture.h"
#include "at/quectel/ec25/AtQfuplWrite.h"
#include "modem/quectel/Checksum.h"
#include "modem/quectel/File.h"

using lotvartest::LogRecorder;
using lotvartest::ModemLine;
using modem::quectel::Checksum;
using modem::quectel::File;
using sim::ModemFault;

namespace {

std::string pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 256) & 0xff);
    return bytes;
}

} // namespace

namespace modem::quectel {
bool operator==(const File::Entry& a, const File::Entry& b)
{
    return a.storage == b.storage && a.name == b.name && a.size == b.size;
}
} // namespace modem::quectel

TEST(QuectelFile, ListingNamesGiveEntriesOnlyInAKnownStorage)
{
    struct Case {
        QByteArray line;
        QVector<File::Entry> entries;
    };
    const std::vector<Case> cases = {
        {"\"UFS:agps.bin\",60000", {{File::UFS, "agps.bin", 60000}}},
        {"\"RAM:x\",1", {{File::RAM, "x", 1}}},
        {"\"SD:y\",2", {{File::SD, "y", 2}}},
        {"\"agps.bin\",60000", {}},
        {"\"NVM:agps.bin\",60000", {}},
        {"\"ufs:agps.bin\",60000", {}},
        {"\"UFS:agps.bin\",60000,3", {}},
        {"\"UFS:a:b\",5", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(File::parseFileList(at::quectel::ec25::parseFileList({c.line})), c.entries);
    }
}

TEST(QuectelFile, ExistsNeedsTheNameInThatStorage)
{
    const QVector<File::Entry> entries = {{File::RAM, "agps.bin", 1}, {File::UFS, "other", 2}};
    EXPECT_FALSE(File::exists(entries, "agps.bin", File::UFS));
    EXPECT_TRUE(File::exists(entries, "agps.bin", File::RAM));
    EXPECT_FALSE(File::exists(entries, "AGPS.BIN", File::RAM));
    EXPECT_FALSE(File::exists({}, "agps.bin", File::UFS));
}

TEST(QuectelFile, ListsAndRemovesTheModemsFiles)
{
    ModemLine line;
    line.modem().putFile("agps.bin", pattern(60000));
    line.modem().putFile("notes.txt", "abc");
    line.modem().putFile("RAM:temp.bin", "ab");
    File files(&line.comm());

    EXPECT_EQ(files.ls(""), (QVector<File::Entry>{{File::UFS, "agps.bin", 60000}, {File::UFS, "notes.txt", 3}}));
    EXPECT_EQ(line.last(), "at+qflst");
    EXPECT_EQ(files.ls("RAM:*"), (QVector<File::Entry>{{File::RAM, "temp.bin", 2}}));
    EXPECT_EQ(files.ls("*.bin"), (QVector<File::Entry>{{File::UFS, "agps.bin", 60000}}));
    EXPECT_EQ(line.last(), "at+qflst=\"*.bin\"");

    EXPECT_TRUE(files.rm("agps.bin"));
    EXPECT_EQ(line.last(), "at+qfdel=\"agps.bin\"");
    EXPECT_EQ(line.modem().files().count("UFS:agps.bin"), 0u);

    LogRecorder log;
    ASSERT_TRUE(line.comm().send("at+cmee=2", 300).ok);
    EXPECT_FALSE(files.rm("agps.bin"));
    EXPECT_TRUE(log.contains("[QuectelFile] AT error: +CME ERROR: File not found"));
}

TEST(QuectelFile, AnUploadReportsTheSizeAndChecksumOfTheLocalFile)
{
    ModemLine line;
    const std::string bytes = pattern(60000);
    line.dir().write("agps.bin", bytes);
    QFile local("agps.bin");
    Checksum checksum;
    const quint16 expected = checksum.compute(local);

    File files(&line.comm());
    const File::UploadResult result = files.upload("agps.bin");
    EXPECT_EQ(result.first, 60000u);
    EXPECT_EQ(result.second, expected);
    EXPECT_EQ(line.log(), (std::vector<std::string>{"at+qfupl=\"agps.bin\",60000", "<60000 bytes>"}));
    EXPECT_EQ(line.modem().files().at("UFS:agps.bin"), bytes);
    // The modem's own rule, computed on its side.
    EXPECT_EQ(sim::fileChecksum(bytes), expected);
}

TEST(QuectelFile, ACorruptedUploadReportsAnotherChecksum)
{
    ModemLine line;
    line.dir().write("agps.bin", pattern(1024));
    line.modem().setBadChecksum(true);
    at::quectel::ec25::AtQfuplWrite upload;
    EXPECT_TRUE(upload.withFile("agps.bin").execute(&line.comm()));
    QFile local("agps.bin");
    Checksum checksum;
    EXPECT_EQ(upload.getSize(), 1024u);
    EXPECT_NE(upload.getChecksum(), checksum.compute(local));
}

TEST(QuectelFile, FailedUploadsSendNoData)
{
    ModemLine line;
    LogRecorder log;
    line.dir().write("empty.bin", "");
    at::quectel::ec25::AtQfuplWrite empty;
    EXPECT_FALSE(empty.withFile("empty.bin").execute(&line.comm()));
    EXPECT_EQ(empty.getError(), "No data read");
    at::quectel::ec25::AtQfuplWrite missing;
    EXPECT_FALSE(missing.withFile("missing.bin").execute(&line.comm()));
    EXPECT_EQ(missing.getError(), "No data read");
    at::quectel::ec25::AtQfuplWrite unnamed;
    EXPECT_FALSE(unnamed.execute(&line.comm()));
    EXPECT_EQ(unnamed.getError(), "Filename is missing");
    lotvartest::spin(100);
    EXPECT_TRUE(line.log().empty());

    line.dir().write("agps.bin", "abcd");
    line.modem().addFault({ModemFault::Error, "at+qfupl"});
    File files(&line.comm());
    EXPECT_EQ(files.upload("agps.bin"), File::UploadResult(0, 0));
    EXPECT_TRUE(log.contains("[QuectelFile] AT error: ERROR"));
    lotvartest::spin(100);
    EXPECT_EQ(line.log(), std::vector<std::string>{"at+qfupl=\"agps.bin\",4"});
    EXPECT_TRUE(line.modem().files().empty());
}

TEST(QuectelChecksum, Examples)
{
    Checksum checksum;
    EXPECT_EQ(checksum.compute(QByteArray("abcd")), 0x0206);
    EXPECT_EQ(checksum.compute(QByteArray("ab")), 0x6162);
    EXPECT_EQ(checksum.compute(QByteArray("abc")), 0); // odd: 0, the held value kept
    EXPECT_EQ(checksum.compute(QByteArray()), 0);
    EXPECT_EQ(Checksum::assign(0xff, 0x01), 0xff01);

    testsupport::TempDir dir;
    dir.write("abc", "abc");
    dir.write("empty", "");
    QFile abc(QString::fromStdString(dir.file("abc")));
    QFile empty(QString::fromStdString(dir.file("empty")));
    QFile missing(QString::fromStdString(dir.file("missing")));
    EXPECT_EQ(checksum.compute(abc), 0x0262);
    EXPECT_FALSE(abc.isOpen());
    EXPECT_EQ(checksum.compute(empty), 0);
    EXPECT_EQ(checksum.compute(missing), 0);
}
