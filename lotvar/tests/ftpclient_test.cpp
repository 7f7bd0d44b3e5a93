// The FTP upload client: its path rules, and uploads against pyftpdlib with
// the server's own command log as the witness.
#include <gtest/gtest.h>

#include <stdexcept>

#include "FtpClient.h"
#include "TimeFactor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include "FtpPeer.h"
#include "FtpServer.h"

TEST(FtpClientPaths, Table)
{
    struct Case {
        const char* op;
        std::string a, b, expected;
    };
    const Case cases[] = {
        {"combine", "dir", "x.tmp", "dir/x.tmp"},
        {"combine", "dir/", "/x.tmp", "dir/x.tmp"},
        {"combine", "dir", "/x.tmp", "dir/x.tmp"},
        {"combine", "", "/x.tmp", "x.tmp"},
        {"combine", "dir//", "x", "dir//x"},
        {"combine", "dir", "//x", "dir//x"},
        {"name", "/dev/shm/x_Rec.zip", "", "x_Rec.zip"},
        {"name", "a\\b\\c.zip", "", "c.zip"},
        {"name", "plain", "", "plain"},
        {"name", "dir/", "", ""},
        {"ext", "20210303_070509_17_MainLine_Rec.zip", ".tmp", "20210303_070509_17_MainLine_Rec.tmp"},
        {"ext", "data", ".tmp", "data.tmp"},
        {"ext", "a.b.c", ".tmp", "a.b.tmp"},
    };
    for (const Case& c : cases) {
        const std::string op = c.op;
        const std::string got = op == "combine" ? FtpClient::combinePath(c.a, c.b)
                                : op == "name"  ? FtpClient::getFilenameFromFilepath(c.a)
                                                : FtpClient::changeFilenameExt(c.a, c.b);
        EXPECT_EQ(got, c.expected) << op << " " << c.a << " " << c.b;
    }
}

TEST(FtpClientUpload, StoresUnderTemporaryNameThenRenames)
{
    testsupport::FtpServer ftp;
    testsupport::TempDir local;
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + 3);
    local.write("x_Rec.zip", content);

    for (const std::string& url : {ftp.url() + "/a", ftp.url() + "/b/"}) {
        FtpClient client;
        client.upload(url, local.file("x_Rec.zip"), local.file("x_Rec.zip"));
    }
    EXPECT_EQ(lotvartest::readFile(ftp.root() + "/up/a/x_Rec.zip"), content);
    EXPECT_EQ(lotvartest::readFile(ftp.root() + "/up/b/x_Rec.zip"), content);
    const std::string log = ftp.commands();
    const size_t stor = log.find("STOR x_Rec.tmp");
    const size_t rnfr = log.find("RNFR x_Rec.tmp");
    const size_t rnto = log.find("RNTO x_Rec.zip");
    ASSERT_NE(stor, std::string::npos) << log;
    ASSERT_NE(rnfr, std::string::npos) << log;
    ASSERT_NE(rnto, std::string::npos) << log;
    EXPECT_LT(stor, rnfr);
    EXPECT_LT(rnfr, rnto);
    EXPECT_NE(log.find("MKD a"), std::string::npos) << log;

    // An empty remote path takes the local name; a name without a dot gets ".tmp".
    local.write("data", "abc");
    FtpClient client;
    client.upload(ftp.url(), local.file("data"), "");
    EXPECT_EQ(lotvartest::readFile(ftp.root() + "/up/data"), "abc");
    EXPECT_NE(ftp.commands().find("RNFR data.tmp"), std::string::npos);
}

TEST(FtpClientUpload, Failures)
{
    testsupport::FtpServer ftp;
    testsupport::TempDir local;
    local.write("r.zip", "payload");
    // A missing file fails before the server hears anything.
    try {
        FtpClient client;
        client.upload(ftp.url(), local.file("missing.zip"), "");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not open file " + local.file("missing.zip"));
    }
    EXPECT_EQ(ftp.commands(), "");

    // A refused login: libcurl's text, and no rename commands.
    try {
        FtpClient client;
        client.upload(ftp.url("bob:wrong"), local.file("r.zip"), "");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Login denied");
    }
    // A failed store (the target is a folder the server cannot write over).
    mkdir((ftp.root() + "/up").c_str(), 0755);
    mkdir((ftp.root() + "/up/r.tmp").c_str(), 0755);
    EXPECT_THROW(
        {
            FtpClient client;
            client.upload(ftp.url(), local.file("r.zip"), "");
        },
        std::runtime_error);
    EXPECT_EQ(ftp.commands().find("RNFR"), std::string::npos) << ftp.commands();
    EXPECT_EQ(ftp.commands().find("RNTO"), std::string::npos);

    // Other protocols are refused: a file:// URL writes nothing.
    try {
        FtpClient client;
        client.upload("file://" + local.path() + "/out", local.file("r.zip"), "");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unsupported protocol");
    }
    EXPECT_EQ(testsupport::runCommand("ls -A '" + local.path() + "'"), "r.zip\n");
}

// A server that takes the connection and never says a word ends the upload
// with a time-out instead of holding the clean-up for good.
TEST(FtpClientUpload, ASilentServerEndsInATimeOut)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listener, 4), 0);  // the kernel completes connections; nobody answers
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    testsupport::TempDir local;
    local.write("r.zip", "payload");

    auto upload = std::async(std::launch::async, [&] {
        FtpClient client(FtpClient::Limits{.connectMs = 1000, .replySeconds = 1, .stallSeconds = 1});
        client.upload("ftp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/up", local.file("r.zip"), "");
    });
    // Generous: only a client without a limit waits this long. Closing the
    // listener then resets the connection, so the test ends either way.
    const bool ended = upload.wait_for(testsupport::scaled(std::chrono::seconds(60))) == std::future_status::ready;
    close(listener);
    EXPECT_TRUE(ended) << "the upload still waits for the server";
    try {
        upload.get();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        if (ended) {
            EXPECT_NE(std::string(e.what()).find("imeout"), std::string::npos) << e.what();
        }
    }
}
