#include "control/status.h"

#include <gtest/gtest.h>

#include <string>

namespace control {
namespace {

std::string statusJSON(const std::string& agent, const std::string& host = "pc") {
  proto::Status s;
  s.Agent = agent;
  s.State = "online";
  s.Host = host;
  s.Version = "1.0";
  s.Ts = 1;
  return proto::WriteStatus(s);
}

TEST(AgentStatus, TheNameComesFromTheTopic) {
  const struct {
    std::string topic;
    std::string payload;
    std::string agent;  // empty: refused
  } cases[] = {
      {"tova/buero-1/status", statusJSON("buero-1"), "buero-1"},
      {"tova/buero-1/status", statusJSON(""), "buero-1"},
      {"tova/pc-b/status", statusJSON("buero-1"), ""},
      {"tova/buero-1/status", "not json", ""},
      {"tova/a/b/status", statusJSON("a/b"), ""},
      {"tova/\x1b[2J/status", statusJSON("\x1b[2J"), ""},
      {"other/buero-1/status", statusJSON("buero-1"), ""},
      {"tova/buero-1/res", statusJSON("buero-1"), ""},
      {"tova//status", statusJSON(""), ""},
  };
  for (const auto& c : cases) {
    auto s = readAgentStatus("tova", c.topic, c.payload);
    if (c.agent.empty()) {
      EXPECT_FALSE(s) << c.topic;
      if (!s) {
        EXPECT_EQ(s.error().text().find('\x1b'), std::string::npos) << s.error().text();
      }
    } else {
      ASSERT_TRUE(s) << c.topic << ": " << s.error().text();
      EXPECT_EQ(s->agent, c.agent);
    }
  }
}

TEST(AgentStatus, RowsShowEveryFieldRendered) {
  AgentStatus s{"pc-b", {}};
  s.status.State = "on\x1b[2Jline";
  s.status.Host = "\x1b]0;owned\x07host";
  s.status.Version = "";
  EXPECT_EQ(statusRow(s, "2026-01-01 00:00:00"),
            "pc-b                     \"on\\x1b[2Jline\" \"\\x1b]0;owned\\ahost\"     -          "
            "2026-01-01 00:00:00\n");
  s.status.Version = "-";
  s.status.Host = "two words";
  EXPECT_NE(statusRow(s, "x").find("\"two words\""), std::string::npos);
  EXPECT_NE(statusRow(s, "x").find("\"-\""), std::string::npos);
  // A field of 3 MiB is cut, with a mark, before it reaches a terminal.
  s.status.Host = std::string(3 << 20, 'h');
  const std::string row = statusRow(s, "x");
  EXPECT_LT(row.size(), 1024u);
  EXPECT_NE(row.find(std::string(kShownFieldBytes, 'h') + "\u2026[3145728 bytes]"),
            std::string::npos);
  EXPECT_EQ(droppedMessageText("tova", "tova/pc-b/res", 5 << 20),
            "message of 5242880 bytes from pc-b dropped");
  EXPECT_EQ(droppedMessageText("tova", "other/x y", 9), "message of 9 bytes from topic \"other/x y\" dropped");
}

TEST(AgentStatus, ACommandIsBoundToTheSessionOfAnOnlineStatus) {
  proto::Status s;
  s.State = "online";
  s.Session = "s1";
  EXPECT_EQ(sessionToBind(s), "s1");
  s.State = "offline";
  EXPECT_EQ(sessionToBind(s), "");
  s.State = "online";
  s.Session = "";
  EXPECT_EQ(sessionToBind(s), "");
}

}  // namespace
}  // namespace control
