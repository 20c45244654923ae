// Runs every line of every *.jsonl in the vector directory ($VECTORS_DIR, else
// ../shared/vectors beside the repository, else tests/data/vectors) by its "set", whatever the
// file is called. A line that fails is reported and the next line is still run.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "proto/proto.h"
#include "proto/test_json.h"

namespace proto {
namespace {

using testjson::Value;

struct Line {
  std::string where;  // file:line and name, for failure messages
  Value v;
};

std::filesystem::path vectorsDir() {
  const char* env = std::getenv("VECTORS_DIR");
  if (env != nullptr && *env != '\0') return env;
  // The control side's vectors beside the repository; the snapshot kept in the repository
  // where that directory is not there.
  const auto shared = std::filesystem::path(TOVA_REPO_ROOT) / ".." / "shared" / "vectors";
  if (std::filesystem::is_directory(shared)) return shared;
  return std::filesystem::path(TOVA_REPO_ROOT) / "tests" / "data" / "vectors";
}

// Every vector line of the directory, grouped by set; bad lines are reported as failures.
const std::map<std::string, std::vector<Line>>& allLines() {
  static const std::map<std::string, std::vector<Line>> lines = [] {
    std::map<std::string, std::vector<Line>> bySet;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(vectorsDir(), ec)) {
      if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::string text;
      int number = 0;
      while (std::getline(in, text)) {
        ++number;
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        Line line;
        line.where = file.filename().string() + ":" + std::to_string(number);
        if (!testjson::Parser(text).parse(line.v) || line.v.type != Value::Type::kObject) {
          ADD_FAILURE() << line.where << ": not a JSON object";
          continue;
        }
        line.where += " (" + line.v["name"].text + ")";
        bySet[line.v["set"].text].push_back(std::move(line));
      }
    }
    return bySet;
  }();
  return lines;
}

std::string bytes(const Value& b64) {
  base::Result<std::string> decoded = DecodeBase64(b64.text);
  EXPECT_TRUE(decoded.ok()) << "vector Base64: " << b64.text;
  return decoded.ok() ? *decoded : std::string();
}

std::int64_t integer(const Value& v) {
  std::int64_t n = 0;
  const auto res = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  EXPECT_TRUE(res.ec == std::errc() && v.type == Value::Type::kNumber) << "vector integer " << v.text;
  return n;
}

// An integer member that older vector lines do not have: absent means 0.
std::int64_t optInteger(const Value& v) { return v.type == Value::Type::kNumber ? integer(v) : 0; }

Command expectedCommand(const Value& c) {
  Command cmd;
  cmd.ID = c["id"].text;
  cmd.Agent = c["agent"].text;
  cmd.Ts = integer(c["ts"]);
  cmd.Nonce = c["nonce"].text;
  for (const Value& word : c["argv"].array) cmd.Argv.push_back(word.text);
  cmd.Dir = c["dir"].text;
  for (const auto& [name, value] : c["env"].object) cmd.Env[name] = value.text;
  cmd.TimeoutS = integer(c["timeout_s"]);
  // The members of the session actions; absent in older lines, which means empty.
  cmd.Session = c["session"].text;
  cmd.Cancel = c["cancel"].text;
  cmd.Stdin = bytes(c["stdin_b64"]);
  cmd.StdinOpen = c["stdin_open"].boolean;
  cmd.Input = c["input"].text;
  cmd.Seq = optInteger(c["seq"]);
  cmd.Eof = c["eof"].boolean;
  cmd.Binary = c["binary"].boolean;
  cmd.Op = c["op"].text;
  cmd.Path = c["path"].text;
  cmd.Offset = optInteger(c["offset"]);
  cmd.Length = optInteger(c["length"]);
  cmd.Create = c["create"].boolean;
  cmd.Last = c["last"].boolean;
  cmd.By = c["by"].text;
  return cmd;
}

TEST(vectors, DirectoryHoldsVectorLines) {
  std::size_t count = 0;
  for (const auto& [set, lines] : allLines()) count += lines.size();
  EXPECT_GT(count, 0u) << "no vector lines in " << vectorsDir();
}

TEST(vectors, EveryLineBelongsToAKnownSet) {
  for (const auto& [set, lines] : allLines()) {
    EXPECT_TRUE(set == "read-command" || set == "open-envelope" || set == "write-record")
        << lines.front().where << ": unknown set \"" << set << "\"";
  }
}

TEST(vectors, ReadCommand) {
  auto it = allLines().find("read-command");
  if (it == allLines().end()) GTEST_SKIP() << "no read-command lines";
  for (const Line& line : it->second) {
    SCOPED_TRACE(line.where);
    const std::string input = bytes(line.v["input"]["b64"]);
    const Value& expect = line.v["expect"];
    base::Result<Command> got = ReadCommand(input);
    if (expect["result"].text == "fail") {
      EXPECT_FALSE(got.ok()) << "read as " << WriteCommand(*got);
    } else if (expect["result"].text != "ok") {
      ADD_FAILURE() << "unknown result \"" << expect["result"].text << "\"";
    } else if (!got.ok()) {
      ADD_FAILURE() << got.error().text();
    } else {
      const Command want = expectedCommand(expect["command"]);
      EXPECT_EQ(*got, want) << "got  " << WriteCommand(*got) << "\nwant " << WriteCommand(want);
    }
  }
}

TEST(vectors, OpenEnvelope) {
  auto it = allLines().find("open-envelope");
  if (it == allLines().end()) GTEST_SKIP() << "no open-envelope lines";
  for (const Line& line : it->second) {
    SCOPED_TRACE(line.where);
    const Value& input = line.v["input"];
    const Value& expect = line.v["expect"];
    base::Result<Command> got = OpenEnvelope(bytes(input["pub_b64"]), bytes(input["message"]["b64"]));
    const std::string& result = expect["result"].text;
    if (result == "ok") {
      if (!got.ok()) {
        ADD_FAILURE() << got.error().text();
        continue;
      }
      const Command want = expectedCommand(expect["command"]);
      EXPECT_EQ(*got, want) << "got  " << WriteCommand(*got) << "\nwant " << WriteCommand(want);
      continue;
    }
    if (result != "refused") {
      ADD_FAILURE() << "unknown result \"" << result << "\"";
      continue;
    }
    if (got.ok()) {
      ADD_FAILURE() << "opened as " << WriteCommand(*got);
      continue;
    }
    if (expect.has("error")) {
      EXPECT_EQ(got.error().text(), expect["error"].text);
    } else {
      const std::string& prefix = expect["error_prefix"].text;
      EXPECT_TRUE(got.error().text().starts_with(prefix)) << got.error().text();
      EXPECT_GT(got.error().text().size(), prefix.size()) << "no description after the prefix";
      EXPECT_NE(got.error().cause(), nullptr) << "the reader's error is not kept as cause";
    }
  }
}

TEST(vectors, WriteRecord) {
  auto it = allLines().find("write-record");
  if (it == allLines().end()) GTEST_SKIP() << "no write-record lines";
  for (const Line& line : it->second) {
    SCOPED_TRACE(line.where);
    const Value& in = line.v["input"];
    std::string written;
    if (in["record"].text == "Result") {
      Result r;
      r.ID = bytes(in["id_b64"]);
      r.Agent = bytes(in["agent_b64"]);
      r.Seq = integer(in["seq"]);
      r.Stream = bytes(in["stream_b64"]);
      r.Data = bytes(in["data_b64"]);
      r.Done = in["done"].boolean;
      r.Exit = integer(in["exit"]);
      r.Signal = bytes(in["signal_b64"]);
      r.Ms = integer(in["ms"]);
      r.Truncated = in["truncated"].boolean;
      r.Err = bytes(in["err_b64"]);
      r.Bytes = bytes(in["bytes_b64"]);
      r.Size = optInteger(in["size"]);
      r.Sha256 = bytes(in["sha256_b64"]);
      written = WriteResult(r);
      std::string appended = "prefix";
      AppendResult(appended, r);
      EXPECT_EQ(appended, "prefix" + written);
    } else if (in["record"].text != "Status") {
      ADD_FAILURE() << "unknown record \"" << in["record"].text << "\"";
      continue;
    } else {
      Status s;
      s.Agent = bytes(in["agent_b64"]);
      s.State = bytes(in["state_b64"]);
      s.OS = bytes(in["os_b64"]);
      s.Arch = bytes(in["arch_b64"]);
      s.Host = bytes(in["host_b64"]);
      s.Version = bytes(in["version_b64"]);
      s.Pid = integer(in["pid"]);
      s.Ts = integer(in["ts"]);
      s.Session = bytes(in["session_b64"]);
      s.User = bytes(in["user_b64"]);
      for (const Value& cap : in["caps"].array) s.Caps.push_back(cap.text);
      written = WriteStatus(s);
    }
    EXPECT_EQ(written, bytes(line.v["expect"]["b64"]));
  }
}

}  // namespace
}  // namespace proto
