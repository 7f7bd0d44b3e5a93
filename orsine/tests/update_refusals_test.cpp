// Packages that orsine-sim refuses or takes only in part: the extension
// check, two files in one transfer, hostile offers, and the signature check
// with and without a package key.
#include "update_fixture.h"

#include <csignal>
#include <fstream>
#include <random>
#include <sys/stat.h>

namespace orsinetest {
namespace {

namespace fs = std::filesystem;
using File = testsupport::ZmodemSender::File;

// Command 7, the files from zmodem.js, Orsine's answer (null: none).
class Refusals : public UpdateTest {
protected:
    Z2151::MessagePtr transfer(const std::vector<File>& files, int* senderStatus = nullptr)
    {
        mark();
        const int status = zmodemSend(files, [this] { sendCommand7(); });
        if (senderStatus)
            *senderStatus = status;
        return answer();
    }
    static int resultOf(const Z2151::MessagePtr& reply) { return reply ? reply->popInt(Z2151::TagResult) : -1; }
    bool ledsEndWith(int mask)
    {
        return testsupport::waitFor([&] { const auto l = ledsSinceMark(); return !l.empty() && l.back() == mask; },
                                    5s);
    }
};

TEST_F(Refusals, OnlyTheFirstFileWithTheExactExtensionIsInstalled)
{
    startOrsine();
    const std::string upper = folder.package("update.MFH", "upper", 0);
    auto reply = transfer({{upper}});
    EXPECT_EQ(resultOf(reply), 7);
    EXPECT_TRUE(ledsEndWith(8)) << ::testing::PrintToString(ledsSinceMark());
    EXPECT_NE(orsine.errors().find("ERROR: Not an MFH file : " + folder.store() + "/update.MFH"), std::string::npos);
    EXPECT_TRUE(fs::exists(folder.store() + "/update.MFH")); // kept where it was received
    EXPECT_FALSE(fs::exists(folder.staging() + "/bin/app"));

    const std::string tar = folder.package("update.tar.mfh", "tar", 0);
    EXPECT_EQ(resultOf(transfer({{tar}})), 0);
    EXPECT_EQ(fileText(folder.staging() + "/bin/app"), "tar");

    // Two packages in one transfer: both stored, the first installed.
    const std::string first = folder.package("first.mfh", "first", 0);
    const std::string second = folder.package("second.mfh", "second", 0);
    reply = transfer({{first}, {second}});
    EXPECT_EQ(resultOf(reply), 0);
    EXPECT_NE(orsine.errors().find("Received 2 file(s)."), std::string::npos);
    EXPECT_EQ(fileText(folder.staging() + "/bin/app"), "first");
    EXPECT_EQ(fileText(folder.store() + "/second.mfh"), fileText(second));
    // A first file that is not a package refuses the transfer, whatever follows.
    reply = transfer({{folder.package("notes.txt", "notes", 0)}, {second}});
    EXPECT_EQ(resultOf(reply), 7);
    // A name with control bytes is logged escaped, on one line.
    reply = transfer({File(folder.package("named.txt", "named", 0), std::string("x\n[Orsine] forged\x1b[2J.txt"))});
    EXPECT_EQ(resultOf(reply), 7);
    EXPECT_NE(orsine.errors().find("ERROR: Not an MFH file : " + folder.store() + "/x\\x0A[Orsine] forged\\x1B[2J.txt"),
              std::string::npos) << orsine.errors();
    EXPECT_EQ(orsine.errors().find('\x1b'), std::string::npos);
    EXPECT_EQ(fileText(folder.staging() + "/bin/app"), "first");
    EXPECT_TRUE(serving());
}

// Offers that would write outside the store folder, follow a planted link,
// take over a foreign file, connect somewhere or keep dangerous mode bits.
TEST_F(Refusals, HostileOffersWriteNothingOutsideTheStore)
{
    startOrsine();
    const std::string package = folder.package("hostile.mfh", "hostile", 0);
    const std::string outside = folder.file("outside");
    fs::create_directory(outside);
    fs::create_directory_symlink(outside, folder.store() + "/link");
    folder.write("store/foreign.mfh", "a foreign user's file");
    ASSERT_EQ(::chown((folder.store() + "/foreign.mfh").c_str(), 65534, 65534), 0);

    struct Case {
        std::string name;
        int result;
    };
    const std::vector<Case> cases = {
        {"../x.mfh", 6},          {"a/../../x.mfh", 6}, {"a/..", 6},
        {outside + "/x.mfh", 6},  {"a//b.mfh", 6},      {"$tcp$.t", 6},
        {"link/x.mfh", 6},        {"foreign.mfh", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resultOf(transfer({File(package, c.name)})), c.result) << orsine.errors();
        EXPECT_TRUE(serving());
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(folder.file("x.mfh")));
    EXPECT_FALSE(fs::exists(folder.store() + "/$tcp$.t"));
    EXPECT_EQ(fileText(folder.store() + "/foreign.mfh"), "a foreign user's file");
    EXPECT_FALSE(fs::exists(folder.staging() + "/bin/app"));

    // A setuid, world-writable offer is stored without those bits and installs.
    EXPECT_EQ(resultOf(transfer({File(package, std::string("mode.mfh"), 04777u)})), 0);
    struct stat st{};
    ASSERT_EQ(::stat((folder.store() + "/mode.mfh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(fileText(folder.staging() + "/bin/app"), "hostile");
}

TEST_F(Refusals, WithAKeyOnlyPackagesItSignedInstall)
{
    startOrsine(true);
    const std::string good = folder.package("good.mfh", "good", 0);
    struct Case {
        const char* name;
        std::string package;
        const char* error;
    };
    const Case cases[] = {
        {"unsigned", folder.package("unsigned.mfh", "unsigned", 0, ""), "error: package is not signed"},
        {"other key", folder.package("other.mfh", "other", 0, "other"), "error: bad package signature"},
        {"changed file", folder.tampered("changed.mfh", good), "error: checksum mismatch: bin/app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resultOf(transfer({{c.package}})), 8);
        EXPECT_TRUE(ledsEndWith(8)) << ::testing::PrintToString(ledsSinceMark());
        EXPECT_NE(orsine.errors().find(c.error), std::string::npos);
        EXPECT_FALSE(fs::exists(folder.staging() + "/bin/app"));
    }
    EXPECT_NE(orsine.errors().find("ERROR: Update failed"), std::string::npos);
    EXPECT_EQ(resultOf(transfer({{good}})), 0);
    EXPECT_EQ(fileText(folder.staging() + "/bin/app"), "good");
    EXPECT_NE(orsine.errors().find("Updated 1 file(s) : 1+0"), std::string::npos);
}

// A package larger than the platform's bound is not received: nothing is
// stored or installed, and the next package within the bound installs.
TEST_F(Refusals, PackagesPastTheSizeBoundAreNotReceived)
{
    startOrsine(true, 64 * 1024);
    std::string big(100 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7919 >> 5); // not compressible away
    const std::string package = folder.package("big.mfh", big, 0);
    ASSERT_GT(fs::file_size(package), 64u * 1024);
    EXPECT_EQ(resultOf(transfer({{package}})), 6);
    EXPECT_FALSE(fs::exists(folder.store() + "/big.mfh"));
    EXPECT_FALSE(fs::exists(folder.staging() + "/bin/app"));
    EXPECT_NE(orsine.errors().find("is more than 65536, skipped"), std::string::npos) << orsine.errors();
    EXPECT_TRUE(serving());

    EXPECT_EQ(resultOf(transfer({{folder.package("small.mfh", "small", 0)}})), 0);
    EXPECT_EQ(fileText(folder.staging() + "/bin/app"), "small");
}

// SIGTERM while a large package arrives: Orsine ends within seconds, and
// the store holds the package it held before, never a cut one.
TEST_F(Refusals, StopDuringAReceptionLeavesNoCutFile)
{
    constexpr long SIZE = 64L << 20;
    startOrsine(true, SIZE);
    {
        std::ofstream out(folder.file("big.mfh"), std::ios::binary);
        std::mt19937 random(93);
        std::vector<uint32_t> block(1 << 16);
        for (long done = 0; done < SIZE; done += long(block.size() * 4)) {
            for (auto& word : block)
                word = random();
            out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 4));
        }
    }
    folder.write("store/big.mfh", "the package received before");
    testsupport::ZmodemSender sender(client.port.getUnderlying(), {{folder.file("big.mfh")}}, folder.file("sender.log"));
    senderReading();
    sendCommand7(120000);
    // Well into the file: more than a megabyte stored somewhere in the store.
    const auto storedBytes = [&] {
        uintmax_t bytes = 0;
        for (const auto& e : fs::directory_iterator(folder.store()))
            bytes += e.is_regular_file() ? e.file_size() : 0;
        return bytes;
    };
    ASSERT_TRUE(testsupport::waitFor([&] { return storedBytes() > (1u << 20); }, 30s)) << orsine.errors();
    ASSERT_EQ(::kill(orsine.pid(), SIGTERM), 0);
    EXPECT_TRUE(testsupport::waitFor([&] { return !orsine.running(); }, 20s));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder.store()))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"big.mfh"});
    EXPECT_TRUE(fileText(folder.store() + "/big.mfh") == "the package received before");
}

TEST_F(Refusals, WithoutAKeyUnsignedPackagesInstallWithAWarning)
{
    startOrsine(false);
    EXPECT_EQ(resultOf(transfer({{folder.package("unsigned.mfh", "unsigned", 0, "")}})), 0);
    EXPECT_EQ(fileText(folder.staging() + "/bin/app"), "unsigned");
    EXPECT_NE(orsine.errors().find("Updated 1 file(s) : 0+1"), std::string::npos);
    EXPECT_NE(orsine.errors().find("warning: 1 unsigned file(s) installed (no package key configured)"),
              std::string::npos);
}

} // namespace
} // namespace orsinetest
