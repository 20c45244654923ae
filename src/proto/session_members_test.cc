// The members of the live-session actions: written after every older member and left out when
// empty, so that a command, result or status without them is byte for byte what it was; read by
// the same rules as the older members, with every refusal those rules give.
#include <gtest/gtest.h>

#include <string>

#include "proto/proto.h"

namespace proto {
namespace {

TEST(SessionMembers, Writing) {
  const Command base{.ID = "c", .Agent = "a", .Ts = 5, .Nonce = "n"};
  const std::string head = R"({"id":"c","agent":"a","ts":5,"nonce":"n","argv":[],"timeout_s":0)";
  const struct {
    const char* name;
    Command c;
    std::string tail;  // what follows "timeout_s"
  } commands[] = {
      {"none of them", base, "}"},
      {"stop", [&] { Command c = base; c.Session = "5e"; c.Cancel = "c0"; return c; }(),
       R"(,"session":"5e","cancel":"c0"})"},
      {"stdin bytes and open", [&] { Command c = base; c.Stdin = std::string("\0\xff<", 3); c.StdinOpen = true; return c; }(),
       R"(,"stdin":"AP88","stdin_open":true})"},
      {"input with number and end", [&] { Command c = base; c.Input = "c0"; c.Stdin = "ls\n"; c.Seq = 3; c.Eof = true; return c; }(),
       R"(,"stdin":"bHMK","input":"c0","seq":3,"eof":true})"},
      {"binary", [&] { Command c = base; c.Binary = true; return c; }(), R"(,"binary":true})"},
      {"get", [&] { Command c = base; c.Op = "get"; c.Path = "/var/log/<x>"; c.Offset = 1048576; c.Length = 1048576; return c; }(),
       R"(,"op":"get","path":"/var/log/\u003cx\u003e","offset":1048576,"length":1048576})"},
      {"put, first and last piece", [&] { Command c = base; c.Op = "put"; c.Path = "C:\\t.txt"; c.Stdin = "x"; c.Create = true; c.Last = true; return c; }(),
       R"(,"stdin":"eA==","op":"put","path":"C:\\t.txt","create":true,"last":true})"},
      {"zero offset and false flags left out", [&] { Command c = base; c.Op = "put"; c.Offset = 0; c.Create = false; return c; }(),
       R"(,"op":"put"})"},
      {"operator's name after every other member", [&] { Command c = base; c.Last = true; c.By = "Anna <B>"; return c; }(),
       R"(,"last":true,"by":"Anna \u003cB\u003e"})"},
  };
  for (const auto& t : commands) {
    EXPECT_EQ(WriteCommand(t.c), head + t.tail) << t.name;
    base::Result<Command> back = ReadCommand(WriteCommand(t.c));
    ASSERT_TRUE(back.ok()) << t.name << ": " << back.error().text();
    EXPECT_EQ(*back, t.c) << t.name;
  }

  const struct {
    const char* name;
    Result r;
    std::string json;
  } results[] = {
      {"binary chunk", {.ID = "c", .Agent = "a", .Seq = 2, .Stream = "stdout", .Bytes = std::string("\x1b\0\xfe", 3)},
       R"({"id":"c","agent":"a","seq":2,"stream":"stdout","exit":0,"bytes":"GwD+"})"},
      {"file piece", {.ID = "c", .Agent = "a", .Done = true, .Ms = 3, .Size = 5242880, .Sha256 = "ab01"},
       R"({"id":"c","agent":"a","seq":0,"done":true,"exit":0,"ms":3,"size":5242880,"sha256":"ab01"})"},
      {"stopped", {.ID = "c", .Agent = "a", .Done = true, .Exit = -1, .Signal = "abbruch", .Ms = 12},
       R"({"id":"c","agent":"a","seq":0,"done":true,"exit":-1,"signal":"abbruch","ms":12})"},
      {"no stop to make", {.ID = "c", .Agent = "a", .Done = true, .Exit = -1, .Err = "kein laufender auftrag"},
       R"({"id":"c","agent":"a","seq":0,"done":true,"exit":-1,"err":"kein laufender auftrag"})"},
  };
  for (const auto& t : results) {
    EXPECT_EQ(WriteResult(t.r), t.json) << t.name;
    base::Result<Result> back = ReadResult(t.json);
    ASSERT_TRUE(back.ok()) << t.name << ": " << back.error().text();
    EXPECT_EQ(*back, t.r) << t.name;
  }

  const Status online{.Agent = "b", .State = "online", .Pid = 7, .Ts = 1, .Session = "0f",
                      .User = "PC\\anna", .Caps = {"cancel", "stdin", "files"}};
  EXPECT_EQ(WriteStatus(online),
            R"({"agent":"b","state":"online","pid":7,"ts":1,"session":"0f","user":"PC\\anna","caps":["cancel","stdin","files"]})");
  base::Result<Status> back = ReadStatus(WriteStatus(online));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, online);
  // The offline status stays as short as before.
  EXPECT_EQ(WriteStatus({.Agent = "b", .State = "offline", .Ts = 1}),
            R"({"agent":"b","state":"offline","ts":1})");
}

TEST(SessionMembers, Reading) {
  const struct {
    const char* name;
    std::string json;
    Command want;
  } cases[] = {
      {"names by case folding", R"({"CANCEL":"c0","Stdin_Open":true,"EOF":true,"Op":"get","PATH":"/x"})",
       {.Cancel = "c0", .StdinOpen = true, .Eof = true, .Op = "get", .Path = "/x"}},
      {"stdin as a byte list", R"({"stdin":[0,255,10]})", {.Stdin = std::string("\0\xff\n", 3)}},
      {"stdin Base64 broken into lines", "{\"stdin\":\"AP8\\nK\"}", {.Stdin = std::string("\0\xff\n", 3)}},
      {"later duplicate wins", R"({"seq":1,"seq":2,"last":true,"last":false,"stdin":"eA==","stdin":"eQ=="})",
       {.Stdin = "y", .Seq = 2}},
      {"null leaves flags and numbers, empties bytes",
       R"({"offset":4,"offset":null,"create":true,"create":null,"stdin":"eA==","stdin":null})",
       {.Offset = 4, .Create = true}},
      {"extremes", R"({"offset":9223372036854775807,"length":-1})",
       {.Offset = INT64_MAX, .Length = -1}},
  };
  for (const auto& c : cases) {
    base::Result<Command> got = ReadCommand(c.json);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name << ": " << WriteCommand(*got);
  }

  base::Result<Status> st = ReadStatus(R"({"agent":"b","CAPS":["cancel"],"caps":["input","files"],"User":"u"})");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->Caps, (std::vector<std::string>{"input", "files"}));
  EXPECT_EQ(st->User, "u");
  base::Result<Result> r = ReadResult(R"({"bytes":[1,2],"size":7,"sha256":"ff"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Bytes, "\x01\x02");
  EXPECT_EQ(r->Size, 7);
}

TEST(SessionMembers, Refusals) {
  const struct {
    std::string json;
    std::string error;  // a part of the reader's description
  } commands[] = {
      {R"({"cancel":5})", "\"cancel\": text erwartet"},
      {R"({"cancel":["c0"]})", "\"cancel\": text erwartet"},
      {R"({"stdin":"eA"})", "\"stdin\""},
      {R"({"stdin":"e A="})", "\"stdin\""},
      {R"({"stdin":[256]})", "byte-wert"},
      {R"({"stdin":true})", "base64-text oder byte-liste"},
      {R"({"stdin_open":1})", "true oder false"},
      {R"({"stdin_open":"true"})", "true oder false"},
      {R"({"eof":0})", "true oder false"},
      {R"({"binary":[]})", "true oder false"},
      {R"({"seq":1.0})", "bruch und exponent"},
      {R"({"seq":"1"})", "ganze zahl"},
      {R"({"offset":1e6})", "bruch und exponent"},
      {R"({"length":9223372036854775808})", "außerhalb von int64"},
      {R"({"op":{}})", "\"op\": text erwartet"},
      {R"({"path":null,"path":7})", "\"path\": text erwartet"},
      {R"({"create":"yes"})", "true oder false"},
      {R"({"last":1})", "true oder false"},
      {R"({"input":"c0",})", "byte"},
  };
  for (const auto& c : commands) {
    base::Result<Command> got = ReadCommand(c.json);
    ASSERT_FALSE(got.ok()) << c.json << " read as " << WriteCommand(*got);
    EXPECT_NE(got.error().text().find(c.error), std::string::npos)
        << c.json << ": " << got.error().text();
  }
  EXPECT_FALSE(ReadStatus(R"({"caps":"cancel"})").ok());
  EXPECT_FALSE(ReadStatus(R"({"caps":[1]})").ok());
  EXPECT_FALSE(ReadStatus(R"({"user":1})").ok());
  EXPECT_FALSE(ReadResult(R"({"bytes":"x"})").ok());
  EXPECT_FALSE(ReadResult(R"({"size":"1"})").ok());
  EXPECT_FALSE(ReadResult(R"({"sha256":[]})").ok());
}

// An older peer skips "by" as an unknown member (the shared lines show that it does): every member
// it knows stays where and as it was.
TEST(SessionMembers, OperatorNameIsIgnoredWithoutIt) {
  Command c{.ID = "c", .Agent = "a", .Ts = 5, .Nonce = "n", .Argv = {"ipconfig", "/all"}, .TimeoutS = 60};
  const std::string older = WriteCommand(c);
  c.By = "Anna Beispiel";
  const std::string withName = WriteCommand(c);
  ASSERT_EQ(withName, older.substr(0, older.size() - 1) + R"(,"by":"Anna Beispiel"})");
}

}  // namespace
}  // namespace proto
