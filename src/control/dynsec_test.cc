#include "control/dynsec.h"

#include <gtest/gtest.h>

#include <string>

namespace control {
namespace {

TEST(DynsecResponses, ReadAsMosquittoWritesThem) {
  // As mosquitto 2.0.11 answers: a success, a refusal, a listing, a reply to unreadable input.
  auto r = readDynsecResponses(
      R"({"responses":[{"command":"createRole","correlationData":"c1"},)"
      R"({"command":"createClient","error":"Client already exists","correlationData":"c2"},)"
      R"({"command":"listClients","data":{"totalCount":1,"clients":[{"username":"a","textname":"x",)"
      R"("roles":[{"rolename":"r1"}],"groups":[]}]},"correlationData":"c3"},)"
      R"({"command":"Unknown command","error":"Payload not valid JSON"}]})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].command, "createRole");
  EXPECT_EQ((*r)[0].correlation, "c1");
  EXPECT_FALSE((*r)[0].error);
  EXPECT_EQ((*r)[1].error, "Client already exists");
  EXPECT_EQ((*r)[1].correlation, "c2");
  EXPECT_EQ((*r)[3].correlation, "");

  auto accounts = readDynsecAccounts((*r)[2].data);
  ASSERT_TRUE(accounts) << accounts.error().text();
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0].username, "a");
  EXPECT_EQ((*accounts)[0].textname, "x");
  EXPECT_EQ((*accounts)[0].roles, std::vector<std::string>{"r1"});
}

TEST(DynsecResponses, AccountsOfEveryShape) {
  const struct {
    const char* data;
    std::vector<std::string> usernames;  // empty with ok=false: refused
    bool ok;
  } cases[] = {
      {R"({"client":{"username":"one","roles":[]}})", {"one"}, true},
      {R"({"totalCount":2,"clients":["x","y"]})", {"x", "y"}, true},  // not verbose
      {R"({"clients":[]})", {}, true},
      {R"({"totalCount":0})", {}, false},
      {R"({"clients":{}})", {}, false},
      {R"([1,2])", {}, false},
  };
  for (const auto& c : cases) {
    auto a = readDynsecAccounts(c.data);
    ASSERT_EQ(a.ok(), c.ok) << c.data;
    if (!a) continue;
    std::vector<std::string> names;
    for (const DynsecAccount& x : *a) names.push_back(x.username);
    EXPECT_EQ(names, c.usernames) << c.data;
  }
}

TEST(DynsecResponses, StringsEscapesAndBrokenInput) {
  auto r = readDynsecResponses(
      R"({"responses":[{"command":"x","error":"a\"b\\c\u00e9\ud83d\ude00\ud800z\n","correlationData":"k"}]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)[0].error, "a\"b\\c\u00e9\U0001F600\uFFFDz\n");

  for (const char* bad : {"", "{", R"({"responses":[}])", R"({"responses":[{"error":"x}]})",
                          "{\"responses\":[{\"error\":\"a\x01\"}]}", R"({"responses":{}})",
                          R"({"responses":[]} x)", R"({"other":[]})"}) {
    EXPECT_FALSE(readDynsecResponses(bad)) << bad;
  }
  // Nesting deep enough to exhaust a recursive reader's stack is refused, not followed.
  std::string deep = R"({"responses":[{"data":)" + std::string(100000, '[') + "]}]}";
  EXPECT_FALSE(readDynsecResponses(deep));
}

TEST(DynsecResponses, RefusalsAreRenderedAndClassified) {
  const base::Error exists = dynsecRefusal("createClient", "Client already exists");
  EXPECT_EQ(exists.text(), "the broker refused createClient: Client already exists");
  EXPECT_TRUE(base::is(exists, kErrDynsecExists));
  EXPECT_TRUE(base::is(dynsecRefusal("deleteRole", "Role not found"), kErrDynsecNotFound));
  const base::Error hostile = dynsecRefusal("deleteClient", "bad\x1b]0;owned\x07\nline");
  EXPECT_EQ(hostile.text().find('\x1b'), std::string::npos) << hostile.text();
  EXPECT_EQ(hostile.text().find('\n'), std::string::npos) << hostile.text();
  EXPECT_FALSE(base::is(hostile, kErrDynsecExists));
  EXPECT_FALSE(base::is(hostile, kErrDynsecNotFound));
}

}  // namespace
}  // namespace control
