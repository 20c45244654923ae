#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "base/unicode.h"
#include "proto/proto.h"
#include "proto/test_signer.h"

namespace proto {
namespace {

using namespace std::string_literals;

// ---- Writing

// A byte-at-a-time rendering of the escaping rules, to check the fast writer against.
std::string referenceString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const base::unicode::Decoded d = base::unicode::decode(s, i);
    std::string_view esc;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '<': esc = "\\u003c"; break;
      case '>': esc = "\\u003e"; break;
      case '&': esc = "\\u0026"; break;
      default: break;
    }
    if (!esc.empty()) {
      out += esc;
    } else if (c < 0x20) {
      const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else if (!d.valid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  return out + "\"";
}

std::string jsonString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

TEST(WriteTest, StringEscapes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"ok\n", R"("ok\n")"},
      {"say \"C:\\temp\"", R"("say \"C:\\temp\"")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"a\bb\fc\td\re", R"("a\bb\fc\td\re")"},
      {"\x1b[31m\x01\x1f", R"("\u001b[31m\u0001\u001f")"},
      {"\0"s, R"("\u0000")"},
      {"a\x7f" "b", "\"a\x7f" "b\""},
      {"\x84", R"("\ufffd")"},                         // console code page byte
      {"\xe2\x82" "A", R"("\ufffd\ufffdA")"},          // three-byte sequence broken off
      {"x\xe2\x82", R"("x\ufffd\ufffd")"},             // ... at the end
      {"\xc0\x80", R"("\ufffd\ufffd")"},               // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},            // a real U+FFFD stays as it is
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},            // U+202A is not escaped
      {"äß€ 😀", "\"äß€ 😀\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.in), c.want) << base::quote(c.in);
  }
}

// The writer scans plain bytes in blocks; a byte that needs attention must be found at every
// offset within and across blocks, and at the very end.
TEST(WriteTest, SpecialBytesAtEveryOffsetOfLongRuns) {
  const std::vector<std::string> specials = {"\"", "\\", "<", ">", "&", "\n", "\x01", "\x1f",
                                             "\x80", "\xff", "é", "\xe2\x80\xa8", "\xf0\x9f\x98\x80",
                                             "\xe2\x82"};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at <= 300; ++at) {
      std::string s(300, 'a');
      s.insert(at, special);
      ASSERT_EQ(jsonString(s), referenceString(s)) << "special " << base::quote(special) << " at " << at;
    }
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(jsonString(all + all), referenceString(all + all));
}

TEST(WriteTest, ResultKinds) {
  const struct {
    const char* name;
    Result r;
    std::string want;
  } cases[] = {
      {"chunk", {.ID = "c1", .Agent = "buero-1", .Stream = "stdout", .Data = "ok\n"},
       R"({"id":"c1","agent":"buero-1","seq":0,"stream":"stdout","data":"ok\n","exit":0})"},
      {"final under a millisecond", {.ID = "c1", .Agent = "a", .Done = true},
       R"({"id":"c1","agent":"a","seq":0,"done":true,"exit":0})"},
      {"error result", {.ID = "c1", .Agent = "a", .Done = true, .Exit = -1, .Err = "kein argv"},
       R"({"id":"c1","agent":"a","seq":0,"done":true,"exit":-1,"err":"kein argv"})"},
      {"exit 0xFFFFFFFF", {.ID = "c1", .Agent = "a", .Done = true, .Exit = 4294967295, .Ms = 3},
       R"({"id":"c1","agent":"a","seq":0,"done":true,"exit":4294967295,"ms":3})"},
      {"every field",
       {.ID = "i", .Agent = "a", .Seq = 2, .Stream = "stderr", .Data = "d", .Done = true, .Exit = 9,
        .Signal = "timeout", .Ms = 1, .Truncated = true, .Err = "e", .Chunks = 3},
       R"({"id":"i","agent":"a","seq":2,"stream":"stderr","data":"d","done":true,"exit":9,"signal":"timeout","ms":1,"truncated":true,"err":"e","chunks":3})"},
      {"final with its chunk count", {.ID = "c1", .Agent = "a", .Done = true, .Chunks = 7},
       R"({"id":"c1","agent":"a","seq":0,"done":true,"exit":0,"chunks":7})"},
      {"int64 extremes", {.Seq = INT64_MIN, .Exit = INT64_MAX},
       R"({"id":"","agent":"","seq":-9223372036854775808,"exit":9223372036854775807})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteResult(c.r), c.want) << c.name;
    std::string out = "[";
    AppendResult(out, c.r);
    EXPECT_EQ(out, "[" + c.want) << c.name;
    // The control side reads back exactly what was written (valid UTF-8 texts here).
    base::Result<Result> back = ReadResult(c.want);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().text();
    EXPECT_EQ(*back, c.r) << c.name;
  }
  EXPECT_FALSE(ReadResult(R"({"done":1})").ok());
  EXPECT_FALSE(ReadResult(R"({"exit":"3"})").ok());
}

TEST(WriteTest, Status) {
  EXPECT_EQ(WriteStatus({.Agent = "buero-1", .State = "offline", .Ts = 1700000000}),
            R"({"agent":"buero-1","state":"offline","ts":1700000000})");
  EXPECT_EQ(WriteStatus({.Agent = "b", .State = "online", .OS = "windows", .Arch = "amd64",
                         .Host = "<pc&1>", .Version = "abc1234", .Pid = 7, .Ts = 1}),
            R"({"agent":"b","state":"online","os":"windows","arch":"amd64","host":"\u003cpc\u00261\u003e","version":"abc1234","pid":7,"ts":1})");
  // The run's random value comes last, after the time stamp, so that readers that stop at "ts"
  // or skip unknown members see the status as before.
  EXPECT_EQ(WriteStatus({.Agent = "b", .State = "online", .Pid = 7, .Ts = 1, .Session = "0f"}),
            R"({"agent":"b","state":"online","pid":7,"ts":1,"session":"0f"})");
  const Status online{
      .Agent = "b", .State = "online", .Host = "<pc&1>", .Pid = 7, .Ts = 1, .Session = "0f"};
  base::Result<Status> back = ReadStatus(WriteStatus(online));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, online);
}

TEST(WriteTest, CommandAndEnvelopeAsTheControlSideWritesThem) {
  Command c{.ID = "c1", .Agent = "a", .Ts = 5, .Nonce = "n", .Argv = {"cmd", "/c", "echo <x>"}};
  EXPECT_EQ(WriteCommand(c),
            R"({"id":"c1","agent":"a","ts":5,"nonce":"n","argv":["cmd","/c","echo \u003cx\u003e"],"timeout_s":0})");
  c.Dir = "C:\\Temp";
  c.Env = {{"b", "2"}, {"B", "1"}, {"\xc3\xa4", "3"}};
  c.TimeoutS = 30;
  EXPECT_EQ(WriteCommand(c),
            R"({"id":"c1","agent":"a","ts":5,"nonce":"n","argv":["cmd","/c","echo \u003cx\u003e"],"dir":"C:\\Temp","env":{"B":"1","b":"2","ä":"3"},"timeout_s":30})");
  c.Session = "5e";
  EXPECT_EQ(WriteCommand(c),
            R"({"id":"c1","agent":"a","ts":5,"nonce":"n","argv":["cmd","/c","echo \u003cx\u003e"],"dir":"C:\\Temp","env":{"B":"1","b":"2","ä":"3"},"timeout_s":30,"session":"5e"})");
  base::Result<Command> back = ReadCommand(WriteCommand(c));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, c);

  const Envelope e{"{}", std::string(64, '\xff')};
  EXPECT_EQ(WriteEnvelope(e), R"({"payload":"e30=","sig":")" + std::string(84, '/') + "/w==\"}");
  base::Result<Envelope> eBack = ReadEnvelope(WriteEnvelope(e));
  ASSERT_TRUE(eBack.ok());
  EXPECT_EQ(*eBack, e);
}

// ---- Reading

TEST(ReadTest, Commands) {
  const struct {
    const char* name;
    std::string json;
    Command want;
  } cases[] = {
      {"null", "null", {}},
      {"names by case folding", R"({"ID":"a","Agent":"b","tſ":1,"NONCE":"n","Timeout_S":2})",
       {.ID = "a", .Agent = "b", .Ts = 1, .Nonce = "n", .TimeoutS = 2}},
      {"Kelvin sign is no key letter", "{\"\xe2\x84\xaa\":1,\"id\":\"a\"}", {.ID = "a"}},
      {"dotless i is not i", "{\"\xc4\xb1" "d\":\"a\"}", {}},
      {"later duplicate wins", R"({"id":"a","ID":"b","ts":1,"ts":2,"argv":["x","y"],"argv":["z"]})",
       {.ID = "b", .Ts = 2, .Argv = {"z"}}},
      {"env merges", R"({"env":{"A":"1","B":"2"},"ENV":{"A":"3","a":"4"}})",
       {.Env = {{"A", "3"}, {"B", "2"}, {"a", "4"}}}},
      {"null leaves text and integer as they were", R"({"id":"a","id":null,"ts":3,"ts":null})",
       {.ID = "a", .Ts = 3}},
      {"null empties list and map", R"({"argv":["a"],"argv":null,"env":{"A":"1"},"env":null})", {}},
      {"null elements", R"({"argv":["a",null],"env":{"A":null}})",
       {.Argv = {"a", ""}, .Env = {{"A", ""}}}},
      {"null element keeps the earlier word", R"({"argv":["a","b","c"],"argv":[null,"x"]})",
       {.Argv = {"a", "x"}}},
      {"escapes", R"({"id":"\"\\\/\b\f\n\r\t\u00e4\ud83d\ude00"})",
       {.ID = "\"\\/\b\f\n\r\tä\xf0\x9f\x98\x80"}},
      {"lone and misordered surrogates", R"({"id":"\ud800x\udc00\ud800\ud800\udc00"})",
       {.ID = "\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd\xf0\x90\x80\x80"}},
      {"invalid UTF-8 in text, name and env", "{\"id\":\"a\xff\",\"env\":{\"\xc0\":\"\xe2\x82\"}}",
       {.ID = "a\xef\xbf\xbd", .Env = {{"\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"}}}},
      {"unknown members of any shape", R"({"x":{"y":["}",{"z":"]\"["}],"w":-1.5e-3},"id":"a","q":[]})",
       {.ID = "a"}},
      {"negative zero and extremes", R"({"ts":-0,"timeout_s":-9223372036854775808})",
       {.Ts = 0, .TimeoutS = INT64_MIN}},
  };
  for (const auto& c : cases) {
    base::Result<Command> got = ReadCommand(c.json);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name << ": " << WriteCommand(*got);
  }
}

TEST(ReadTest, Refusals) {
  const struct {
    std::string json;
    std::string error;  // a part of the reader's description
  } cases[] = {
      {"", "unerwartetes ende"},
      {" \n", "unerwartetes ende"},
      {"\xef\xbb\xbf{}", "byte 0"},
      {"{}\f", "byte 2"},
      {"{\"id\":\"a\"} x", "weitere zeichen"},
      {"{}{}", "weitere zeichen"},
      {"{\"argv\":[\"a\",]}", "byte 13"},
      {"{\"id\":\"a\tb\"}", "steuerzeichen"},
      {"{\"id\":\"\\x41\"}", "escape"},
      {"{\"id\":\"\\u12\"}", "\\u"},
      {"{\"x\":01}", "byte 6"},
      {"{\"x\":1.}", "ziffer"},
      {"{\"x\":-}", "byte 6"},
      {"{\"x\":tru}", "byte 5"},
      {"{\"x\":\"\xff}", "ohne ende"},
      {"[]", "kein objekt"},
      {"\"x\"", "kein objekt"},
      {"{\"ts\":1.5}", "\"ts\""},
      {"{\"ts\":1e3}", "bruch und exponent"},
      {"{\"ts\":\"5\"}", "ganze zahl"},
      {"{\"ts\":9223372036854775808}", "außerhalb von int64"},
      {"{\"id\":5}", "\"id\": text erwartet"},
      {"{\"argv\":\"ls\"}", "liste von texten"},
      {"{\"argv\":[1]}", "liste von texten"},
      {"{\"env\":{\"A\":true}}", "objekt mit texten"},
      {"{\"env\":[]}", "objekt mit texten"},
  };
  for (const auto& c : cases) {
    base::Result<Command> got = ReadCommand(c.json);
    ASSERT_FALSE(got.ok()) << base::quote(c.json);
    EXPECT_NE(got.error().text().find(c.error), std::string::npos)
        << base::quote(c.json) << " gave " << got.error().text();
  }
}

TEST(ReadTest, EnvelopeByteStrings) {
  const struct {
    std::string json;
    bool ok;
    Envelope want;
  } cases[] = {
      {R"({"payload":"e30=","sig":"AAEC"})", true, {"{}", "\x00\x01\x02"s}},
      {R"({"Payload":"e3\r\n0=","SIG":"AA\nE=\r\n"})", true, {"{}", "\x00\x01"s}},
      {R"({"payload":[123,125],"sig":[0,255,null]})", true, {"{}", "\x00\xff\x00"s}},
      {R"({"payload":"e30=","payload":null})", true, {}},
      {R"({"sig":"AAEC","sig":[null,7]})", true, {"", "\x00\x07"s}},
      {R"({"payload":"e30="})", true, {"{}", ""}},
      {R"({"sig":"AAE"})", false, {}},
      {R"({"sig":"AA=E"})", false, {}},
      {R"({"sig":"AA E="})", false, {}},
      {R"({"sig":"-_8="})", false, {}},
      {R"({"sig":[256]})", false, {}},
      {R"({"sig":[-1]})", false, {}},
      {R"({"sig":[1.0]})", false, {}},
      {R"({"sig":["1"]})", false, {}},
      {R"({"sig":5})", false, {}},
      {R"({"sig":{}})", false, {}},
  };
  for (const auto& c : cases) {
    base::Result<Envelope> got = ReadEnvelope(c.json);
    ASSERT_EQ(got.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.json;
    }
  }
}

// Nesting is checked with an explicit stack: a deep text neither overflows the call stack nor
// takes more than linear time.
TEST(ReadTest, DeepNestingAndLongTexts) {
  const std::size_t depth = 500'000;
  const std::string deep = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"id\":\"a\"}";
  base::Result<Command> got = ReadCommand(deep);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->ID, "a");
  EXPECT_FALSE(ReadCommand("{\"x\":" + std::string(depth, '[')).ok());
  EXPECT_FALSE(ReadCommand(std::string(depth, '{')).ok());

  std::string escapes;
  for (int i = 0; i < 200'000; ++i) escapes += "\\u00e4<\\n";
  got = ReadCommand("{\"id\":\"" + escapes + "\"}");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ID.size(), 200'000u * 4);
}

// The reader passes over plain bytes in steps: whatever needs a look, at any offset of a long
// text, is seen there, neither skipped nor looked for in the wrong place.
TEST(ReadTest, SpecialBytesAtEveryOffsetOfLongTexts) {
  const struct {
    std::string json;     // as it stands in the text
    std::string decoded;  // what the reader makes of it; empty: the text is refused
  } specials[] = {
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\n", "\n"},
      {"\\/", "/"},
      {"\\u00e4", "ä"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"é", "é"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8"},
      {"\x7f", "\x7f"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\x01", ""},
      {"\x1f", ""},
      {"\n", ""},
  };
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= 80; ++at) {
      const std::string before(at, 'a');
      const std::string after(80 - at, 'b');
      const std::string json = "{\"id\":\"" + before + special.json + after + "\"}";
      base::Result<Command> got = ReadCommand(json);
      if (special.decoded.empty()) {
        ASSERT_FALSE(got.ok()) << base::quote(special.json) << " at " << at;
        EXPECT_NE(got.error().text().find("steuerzeichen"), std::string::npos);
        continue;
      }
      ASSERT_TRUE(got.ok()) << base::quote(special.json) << " at " << at << ": "
                            << got.error().text();
      EXPECT_EQ(got->ID, before + special.decoded + after)
          << base::quote(special.json) << " at " << at;
    }
  }
  // A text that does not end, cut at every length.
  const std::string open = "{\"id\":\"" + std::string(70, 'a');
  for (std::size_t n = 7; n <= open.size(); ++n) {
    base::Result<Command> got = ReadCommand(open.substr(0, n));
    ASSERT_FALSE(got.ok()) << n;
    EXPECT_NE(got.error().text().find("ohne ende"), std::string::npos) << n;
  }
}

// ---- Base64

TEST(Base64Test, EncodeAndDecode) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {"\x00\xff\xfe"s, "AP/+"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    base::Result<std::string> back = DecodeBase64(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64Test, StrictDecoding) {
  const struct {
    std::string text;
    std::string want;  // decoded bytes, or the error text
    bool ok;
  } cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar", true},
      {"Zg=\n=", "f", true},
      {"Zh==", "f", true},  // leftover bits need not be zero
      {"Zg", "ungültige base64-daten an eingabe-byte 0", false},
      {"Zm9vZ", "ungültige base64-daten an eingabe-byte 4", false},
      {"Zg=", "ungültige base64-daten an eingabe-byte 3", false},
      {"Z===", "ungültige base64-daten an eingabe-byte 1", false},
      {"=", "ungültige base64-daten an eingabe-byte 0", false},
      {"Zg==Zg==", "ungültige base64-daten an eingabe-byte 4", false},
      {"Zm8=\n ", "ungültige base64-daten an eingabe-byte 5", false},
      {"Zm 9v", "ungültige base64-daten an eingabe-byte 2", false},
      {"Zm-_", "ungültige base64-daten an eingabe-byte 2", false},
      {"Zg=x", "ungültige base64-daten an eingabe-byte 2", false},
      // Whole quanta first, then a quantum with padding, a line break or a stray byte: the
      // positions count from the start of the whole text.
      {"Zm9vYmFyZm9v\nYmFy", "foobarfoobar", true},
      {"Zm9vYmFyZg==", "foobarf", true},
      {"Zm9vYmFyZm8=", "foobarfo", true},
      {"Zm9vYmFyZm9v!mFy", "ungültige base64-daten an eingabe-byte 12", false},
      {"Zm9vYmFyZ===", "ungültige base64-daten an eingabe-byte 9", false},
      {"Zm9vYmFyZg==Zm9v", "ungültige base64-daten an eingabe-byte 12", false},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = DecodeBase64(c.text);
    ASSERT_EQ(got.ok(), c.ok) << base::quote(c.text);
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want) << base::quote(c.text);
  }
}

// ---- Envelopes

class OpenEnvelopeTest : public ::testing::Test {
 protected:
  testing::Signer signer;
  const std::string payload =
      R"({"id":"c1","agent":"buero-1","ts":1700000000,"nonce":"n","argv":["cmd","/c","dir"],"timeout_s":30})";

  std::string withSig(std::string_view sig) const {
    return WriteEnvelope(Envelope{payload, std::string(sig)});
  }
};

TEST_F(OpenEnvelopeTest, GoodEnvelope) {
  base::Result<Command> got = OpenEnvelope(signer.pub(), signer.envelope(payload));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->ID, "c1");
  EXPECT_EQ(got->Argv, (std::vector<std::string>{"cmd", "/c", "dir"}));

  got = OpenEnvelope(signer.pub(), signer.envelope("null"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, Command{});
}

TEST_F(OpenEnvelopeTest, Refusals) {
  const std::string sig = signer.sign(payload);
  std::string sPlusL = sig;  // S + L, the order of the base point, added little-endian
  const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = static_cast<unsigned char>(sPlusL[32 + i]) + order[i] + carry;
    sPlusL[32 + i] = static_cast<char>(v & 0xFF);
    carry = v >> 8;
  }
  std::string changed = signer.envelope(payload);
  const std::string tampered = WriteEnvelope(Envelope{payload + " ", sig});
  std::string offCurve(32, '\0');
  offCurve[0] = 2;

  const struct {
    const char* name;
    std::string pub;
    std::string message;
    std::string error;
  } exact[] = {
      {"63 bytes", signer.pub(), withSig(sig.substr(0, 63)), "signatur fehlt oder hat falsche länge"},
      {"65 bytes", signer.pub(), withSig(sig + "x"), "signatur fehlt oder hat falsche länge"},
      {"no sig", signer.pub(), R"({"payload":"e30="})", "signatur fehlt oder hat falsche länge"},
      {"sig null", signer.pub(), R"({"payload":"e30=","sig":null})", "signatur fehlt oder hat falsche länge"},
      {"envelope null", signer.pub(), "null", "signatur fehlt oder hat falsche länge"},
      {"white space added to the payload", signer.pub(), tampered, "signatur stimmt nicht"},
      {"S + L", signer.pub(), withSig(sPlusL), "signatur stimmt nicht"},
      {"another key", testing::Signer().pub(), signer.envelope(payload), "signatur stimmt nicht"},
      {"key off the curve", offCurve, signer.envelope(payload), "signatur stimmt nicht"},
      {"key of 31 bytes", signer.pub().substr(0, 31), signer.envelope(payload), "signatur stimmt nicht"},
  };
  for (const auto& c : exact) {
    base::Result<Command> got = OpenEnvelope(c.pub, c.message);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }

  const struct {
    const char* name;
    std::string message;
    std::string prefix;
  } wrapped[] = {
      {"sig not Base64", R"({"payload":"e30=","sig":"!!"})", "envelope unlesbar: "},
      {"not JSON", "hello", "envelope unlesbar: "},
      {"array", "[]", "envelope unlesbar: "},
      {"payload not JSON", signer.envelope("hello"), "auftrag unlesbar: "},
      {"payload empty", signer.envelope(""), "auftrag unlesbar: "},
      {"payload with ts 1.5", signer.envelope(R"({"ts":1.5})"), "auftrag unlesbar: "},
  };
  for (const auto& c : wrapped) {
    base::Result<Command> got = OpenEnvelope(signer.pub(), c.message);
    ASSERT_FALSE(got.ok()) << c.name;
    const base::Error& err = got.error();
    ASSERT_TRUE(err.text().starts_with(c.prefix)) << c.name << ": " << err.text();
    ASSERT_NE(err.cause(), nullptr) << c.name;
    EXPECT_EQ(err.text(), c.prefix + err.cause()->text()) << c.name;
  }
}

// ---- Public key

constexpr std::string_view kEdPub =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA8fomod6GdDeYgodiBpgsrb9UvZYlnpacQrYP57rKiXg=\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kEdRaw =
    "\xf1\xfa\x26\xa1\xde\x86\x74\x37\x98\x82\x87\x62\x06\x98\x2c\xad"
    "\xbf\x54\xbd\x96\x25\x9e\x96\x9c\x42\xb6\x0f\xe7\xba\xca\x89\x78";
constexpr std::string_view kRsaPub =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDFk3Qte8wMrQIoP8oCCKLW2uNr\n"
    "Y0Ep0j4/Q0wKUltfvnrMcwa5xIaZW+hujzTPO4g0BWNlMIVT746/5dZHmNNcAJGx\n"
    "lw9xoJ/NcAiYzN6Pudbv70LzTnN1WRbap2jMaPRV8qXrdVVfnf+RqUrkfKElgOZf\n"
    "IC/iTbT2OCPx3Lpv7wIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBLDCB36ADAgECAhQz9fxDyybDAwrzavg8Gei3IhmBZzAFBgMrZXAwDDEKMAgG\n"
    "A1UEAwwBdDAeFw0yNjEyMTUyMjU0MDBaFw0zNjEyMTIyMjU0MDBaMAwxCjAIBgNV\n"
    "BAMMAXQwKjAFBgMrZXADIQDx+iah3oZ0N5iCh2IGmCytv1S9liWelpxCtg/nusqJ\n"
    "eKNTMFEwHQYDVR0OBBYEFL0gzbhkuEIgchyy6FbhAnxu9cTnMB8GA1UdIwQYMBaA\n"
    "FL0gzbhkuEIgchyy6FbhAnxu9cTnMA8GA1UdEwEB/wQFMAMBAf8wBQYDK2VwA0EA\n"
    "i/k2fppzRkSnSEOTIbE3EDYdhEXhvEA7V0J1wcwwTSLvOYT+knq3I2Ngoi42GJcF\n"
    "/NG54qSWbtj6H/i5mj7oDA==\n"
    "-----END CERTIFICATE-----\n";

std::string relabel(std::string_view pem, std::string_view label) {
  std::string s(pem);
  for (std::size_t at = 0; (at = s.find("PUBLIC KEY", at)) != std::string::npos;) {
    s.replace(at, 10, label);
    at += label.size();
  }
  return s;
}

TEST(ParseSignPubTest, Accepted) {
  const std::string cases[] = {
      std::string(kEdPub),
      relabel(kEdPub, "ED25519 KEY"),
      "Schlüssel der Gegenstelle:\n" + std::string(kEdPub) + std::string(kRsaPub),
      relabel(std::string(kEdPub), "PUBLIC KEY"),
      "-----BEGIN PUBLIC KEY-----\r\nMCowBQYDK2VwAyEA8fomod6GdDeYgodiBpgsrb9U\r\n"
      "vZYlnpacQrYP57rKiXg=  \r\n-----END PUBLIC KEY-----",
      "-----BEGIN BROKEN-----\n!!\n-----END BROKEN-----\n" + std::string(kEdPub),
  };
  for (const std::string& pem : cases) {
    base::Result<std::string> key = ParseSignPub(pem);
    ASSERT_TRUE(key.ok()) << pem << key.error().text();
    EXPECT_EQ(*key, kEdRaw);
  }
}

TEST(ParseSignPubTest, Refused) {
  EXPECT_EQ(ParseSignPub("").error().text(), "kein PEM");
  EXPECT_EQ(ParseSignPub("MCowBQYDK2VwAyEA8fomod6GdDeYgodiBpgsrb9UvZYlnpacQrYP57rKiXg=").error().text(),
            "kein PEM");
  EXPECT_EQ(ParseSignPub("-----BEGIN PUBLIC KEY-----\nMCow\n").error().text(), "kein PEM");
  EXPECT_EQ(ParseSignPub(kRsaPub).error().text(), "schlüssel ist kein Ed25519");

  // Only the first block counts: a certificate before the key gives the parser's own error.
  base::Result<std::string> cert = ParseSignPub(std::string(kCert) + std::string(kEdPub));
  ASSERT_FALSE(cert.ok());
  EXPECT_NE(cert.error().text(), "kein PEM");
  EXPECT_NE(cert.error().text(), "schlüssel ist kein Ed25519");
  EXPECT_FALSE(cert.error().text().empty());

  const std::string trailing = "-----BEGIN PUBLIC KEY-----\n" +
                               EncodeBase64(*DecodeBase64("MCowBQYDK2VwAyEA8fomod6GdDeYgodiBpgsrb9UvZYlnpacQrYP57rKiXg=") + "\x05"s) +
                               "\n-----END PUBLIC KEY-----\n";
  EXPECT_FALSE(ParseSignPub(trailing).ok());
}

// ---- Names

TEST(CheckAgentIDTest, Names) {
  const struct {
    std::string id;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::string(64, 'a'), ""},
      {"buero-1.Raum_2", ""},
      {std::string(65, 'a'), "agent-name muss 1 bis 64 zeichen lang sein"},
      {"", "agent-name muss 1 bis 64 zeichen lang sein"},
      {"buero 1", "agent-name \"buero 1\" enthält ' '; erlaubt sind a-z, A-Z, 0-9, . - _"},
      {"büro", "agent-name \"büro\" enthält 'ü'; erlaubt sind a-z, A-Z, 0-9, . - _"},
      {"a/b", "agent-name \"a/b\" enthält '/'; erlaubt sind a-z, A-Z, 0-9, . - _"},
      {"a\"b", "agent-name \"a\\\"b\" enthält '\"'; erlaubt sind a-z, A-Z, 0-9, . - _"},
      {"x\n", "agent-name \"x\\n\" enthält '\\n'; erlaubt sind a-z, A-Z, 0-9, . - _"},
      {"a\xff", "agent-name \"a\\xff\" enthält '\xef\xbf\xbd'; erlaubt sind a-z, A-Z, 0-9, . - _"},
  };
  for (const auto& c : cases) {
    base::Status st = CheckAgentID(c.id);
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.error) << c.id;
  }
}

TEST(TopicTest, Builders) {
  EXPECT_EQ(TopicCmd("tova", "buero-1"), "tova/buero-1/cmd");
  EXPECT_EQ(TopicRes("tova", "buero-1"), "tova/buero-1/res");
  EXPECT_EQ(TopicStatus("a/b", "x"), "a/b/x/status");
}

TEST(TopicTest, AgentOfTopic) {
  const struct {
    std::string_view prefix, topic, kind;
    std::optional<std::string_view> agent;
  } cases[] = {
      {"tova", "tova/buero-1/res", "res", "buero-1"},
      {"a/b", "a/b/x/status", "status", "x"},
      {"tova", "tova/buero-1/status", "res", std::nullopt},
      {"tova", "other/buero-1/res", "res", std::nullopt},
      {"tova", "tovax/buero-1/res", "res", std::nullopt},
      {"tova", "tova/buero-1xres", "res", std::nullopt},
      {"tova", "tova//res", "res", std::nullopt},     // no name
      {"tova", "tova/res", "res", std::nullopt},      // too short to hold one
      {"tova", "tova/a/b/res", "res", std::nullopt},  // a level more
      {"tova", "tova/+/res", "res", std::nullopt},    // not a valid name
  };
  for (const auto& c : cases)
    EXPECT_EQ(AgentOfTopic(c.prefix, c.topic, c.kind), c.agent) << c.topic;
}

TEST(NormalizeCodeTest, Codes) {
  const struct {
    std::string typed;
    std::string want;  // the code, or the error text
    bool ok;
  } cases[] = {
      {"ABCDEFGHJKMN", "ABCDEFGHJKMN", true},
      {"abcd-efgh-jkmn", "ABCDEFGHJKMN", true},
      {"abcd efgh\tjkmn", "ABCDEFGHJKMN", true},
      {"O1L0-i0l1-oIlL", "011010110111", true},
      {"\xc4\xb1" "bcdefghjkmn", "1BCDEFGHJKMN", true},  // dotless i upper-cases to I
      {"ABCDEFGHJKMU", "'U' kommt in keinem Code vor", false},
      {"abcdefghjkmu", "'U' kommt in keinem Code vor", false},
      {"ABCD.EFGH.JKMN", "'.' kommt in keinem Code vor", false},
      {"ABCD\nEFGHJKMN", "'\\n' kommt in keinem Code vor", false},
      {"äbcdefghjkmn", "'Ä' kommt in keinem Code vor", false},
      {"ßX", "'ß' kommt in keinem Code vor", false},
      {"AB\xff", "'\xef\xbf\xbd' kommt in keinem Code vor", false},
      {"U", "'U' kommt in keinem Code vor", false},  // the character before the length
      {"ABCDEFGHJKM", "ein Code hat 12 Zeichen, das waren 11", false},
      {"ABCDEFGHJKMNP", "ein Code hat 12 Zeichen, das waren 13", false},
      {"- -", "ein Code hat 12 Zeichen, das waren 0", false},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = NormalizeCode(c.typed);
    ASSERT_EQ(got.ok(), c.ok) << c.typed;
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want) << c.typed;
  }
}

TEST(NormalizeCodeTest, Account) {
  EXPECT_EQ(CodeAccount("ABCDEFGHJKMN"), "s-abcd");
  EXPECT_EQ(CodeAccount("0A1BEFGHJKMN"), "s-0a1b");
}

}  // namespace
}  // namespace proto
