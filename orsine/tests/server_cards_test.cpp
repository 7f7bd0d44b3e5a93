// The tag types SearchTag reports for each kind of card in the field, from
// the reader library's card type and, for ISO 14443-4 cards, the ATS.
#include "server_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace orsinetest;

TEST(ServerCards, SearchTagReportsEachKindOfCard)
{
    struct Case {
        const char* card;   // scenario entry of the card
        int type;           // NFC::Tag::Type answered
    };
    const Case cases[] = {
        {R"({"kind": "desfire"})", 256},
        {R"({"kind": "plus", "level": 3})", 1},   // ISO 14443-4 with another ATS
        // NFC::Classic reports every Classic 1K or 4K card as a 4K one.
        {R"({"kind": "classic-1k"})", 8},
        {R"({"kind": "classic-mini"})", 128},
        {R"({"kind": "ultralight-ev1"})", 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        testsupport::TempDir scenario;
        scenario.write("terminal.json", std::string(R"({"boardType": 5, "cards": [)") + c.card + "]}");
        SerialLine line;
        OrsineProcess orsine(scenario.file("terminal.json"));
        ASSERT_TRUE(orsine.startOn(line)) << orsine.output() << orsine.errors();
        Client client(line);
        int type = 0;
        Bytes uid, ats;
        ASSERT_EQ(client.reader.searchTag(200, type, uid, ats), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_FALSE(uid.empty());
        EXPECT_EQ(ats.empty(), c.type != 256 && c.type != 1);
    }
}

} // namespace
