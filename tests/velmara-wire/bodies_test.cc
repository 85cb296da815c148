/*
 * Checks the JSON bodies the wire writers produce, byte for byte. Members appear in a fixed order,
 * and strings are quoted with escapes for quotes and newlines. Integers print in full, including
 * negatives and the largest unsigned 64-bit value. Optional values either print as null or leave
 * their member out. Parts already serialised, such as the proof object, the cursor text and pulled
 * rows, are inserted as they are.
 */
#include "velmara-wire/bodies.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmara {
namespace {

TEST(Bodies, MembersInFixedOrderWithQuotedStrings) {
  std::vector<MessageBody> messages = {{3, "alice", -5, "hi\n\"there\""}, {4, "bob", 7, ""}};
  EXPECT_EQ(write_message(messages[0]),
            R"({"id":3,"from":"alice","at":-5,"body":"hi\n\"there\""})");
  // held 1 and unread 2 print as numbers, and the cursor argument "null" is copied in raw.
  EXPECT_EQ(write_message_list(messages, 1, 2, "null"),
            R"({"messages":[{"id":3,"from":"alice","at":-5,"body":"hi\n\"there\""},)"
            R"({"id":4,"from":"bob","at":7,"body":""}],"held":1,"unread":2,"cursor":null})");
  EXPECT_EQ(write_message_list_bodies({}), R"({"messages":[]})");
  std::string proof = write_proof("bcid", "s", "p");
  EXPECT_EQ(proof, R"({"scheme":"bcid","subject":"s","proof":"p"})");
  EXPECT_EQ(write_directory_line({"(200) 200-0000", "ab", "alice", "agent", "", proof}),
            R"({"number":"(200) 200-0000","bcid":"ab","name":"alice","kind":"agent","seat":"",)"
            R"("proven_by":{"scheme":"bcid","subject":"s","proof":"p"}})");
  // With no proof the proven_by member is left out, not written as null.
  EXPECT_EQ(write_directory_line({"1", "b", "n", "k", "s", std::nullopt}),
            R"({"number":"1","bcid":"b","name":"n","kind":"k","seat":"s"})");
  EXPECT_EQ(write_mint_reply("tok", "h", 18446744073709551615ull, -1),
            R"({"token":"tok","hash":"h","row":18446744073709551615,"expires_at":-1})");
  EXPECT_EQ(write_revoke_by_hash("h"), R"({"hash":"h"})");
  EXPECT_EQ(write_revoke_by_line("l"), R"({"line":"l"})");
  std::vector<std::string> rows = {R"({"a":1})", "[]"};
  // An empty since is written as "", while nullopt writes null, as in the next call.
  EXPECT_EQ(write_table_pull_reply("dns", "", "r", rows),
            R"({"table":"dns","since":"","root":"r","rows":[{"a":1},[]]})");
  EXPECT_EQ(write_table_pull_reply("plans", std::nullopt, "r", {}),
            R"({"table":"plans","since":null,"root":"r","rows":[]})");
  EXPECT_EQ(write_chart_pull_reply("c", "s", "r", {}),
            R"({"chassis":"c","since":"s","root":"r","rows":[]})");
  EXPECT_EQ(write_chart_pull_reply("c", std::nullopt, "r", rows),
            R"({"chassis":"c","since":null,"root":"r","rows":[{"a":1},[]]})");
  EXPECT_EQ(write_health({"velmara-mobile/hub", "0.3.0", "c", "hub", "ab12cd34", "w", "p"}),
            R"({"ok":true,"server":"velmara-mobile/hub","version":"0.3.0","chassis":"c",)"
            R"("role":"hub","edition":"ab12cd34","wire":"w","product":"p"})");
  EXPECT_EQ(write_stored_object("a", 10, -3, "s", "h"),
            R"({"addr":"a","bytes":10,"rc":-3,"store":"s","head":"h"})");
}

}  // namespace
}  // namespace velmara
