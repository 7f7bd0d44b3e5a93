// The TCP service's pieces without a printer: its life cycle on a port that
// is taken, command-line tokens, and the escaping of the response log.
#include <gtest/gtest.h>

#include "API/TCP/Message.h"
#include "API/TCP/Service.h"
#include "FreePort.h"
#include "TempDir.h"
#include "helpers/Helpers.h"

namespace {

using namespace ulvo::Dovrel;

TEST(TcpService, PortInUseLeavesItStopped)
{
    testsupport::TempDir dir;
    auto core = std::make_shared<Dovrel>("/dev/null", dir.file("dovrel.json"));
    const uint32_t port = testsupport::freeLoopbackPort();
    API::TCP::Service first(core, port, false);
    API::TCP::Service second(core, port, false);
    first.start();
    EXPECT_TRUE(first.isRunning());
    EXPECT_THROW(second.start(), std::runtime_error);
    EXPECT_FALSE(second.isRunning());
    second.stop();  // nothing to join
    first.stop();
    second.start();  // the port is free again
    EXPECT_TRUE(second.isRunning());
    second.stop();
}

TEST(TcpMessage, Tokens)
{
    const struct {
        std::string line;
        std::vector<std::string> tokens;
    } cases[] = {
        {"@bold center", {"bold", "center"}},
        {"@feed=3,cut", {"feed", "3", "cut"}},
        {"@ cut", {" cut"}},
        {"@bold@center", {"bold@center"}},
        {"@utf8='It\\'s a, b'", {"utf8", "It's a, b"}},
        {"@utf8='font_x'", {"utf8", "fontSize="}},
        {"@font_x2", {"fontSize", "2"}},
        {"@''", {}},
        {"@", {}},
    };
    for (const auto& c : cases) {
        API::TCP::Message message(c.line);
        std::vector<std::string> tokens;
        for (std::string token = message.peek(); !token.empty(); token = message.peek()) {
            tokens.push_back(token);
            message.consume();
        }
        EXPECT_EQ(tokens, c.tokens) << c.line;
    }
    EXPECT_THROW(API::TCP::Message("@utf8='open"), std::invalid_argument);
}

TEST(Helpers, EscapeForTheLog)
{
    EXPECT_EQ(Helpers::escape(std::string("a\0\a\b\t\n\v\f\r\"'?\\z", 14)),
              "a\\0\\a\\b\\t\\n\\v\\f\\r\\\"\\'\\?\\\\z");
    EXPECT_EQ(Helpers::escape("OK\r\n"), "OK\\r\\n");
}

} // namespace
