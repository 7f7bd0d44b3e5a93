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

namespace {

// A card that stays in the field is found by every SearchTag, whatever
// state the previous search left it in (ISO 14443-4 of type A or B, or
// layer 3), without the client switching the field.
TEST(ServerCards, ACardRestingInTheFieldIsFoundByEverySearch)
{
    for (const char* card : {R"({"kind": "desfire"})", R"({"kind": "type-b"})", R"({"kind": "classic-1k"})"}) {
        SCOPED_TRACE(card);
        testsupport::TempDir scenario;
        scenario.write("terminal.json", std::string(R"({"boardType": 5, "cards": [)") + card + "]}");
        SerialLine line;
        OrsineProcess orsine(scenario.file("terminal.json"));
        ASSERT_TRUE(orsine.startOn(line)) << orsine.output() << orsine.errors();
        Client client(line);
        std::string results;
        for (int search = 0; search < 10; ++search) {
            int type = 0;
            Bytes uid, ats;
            results += std::to_string(client.reader.searchTag(200, type, uid, ats)) + " ";
        }
        EXPECT_EQ(results, "0 0 0 0 0 0 0 0 0 0 ");
    }
}

} // namespace
