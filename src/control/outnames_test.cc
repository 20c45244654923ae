#include "control/outnames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace control {
namespace {

std::string stemOf(const std::vector<std::string>& agents, const std::string& agent) {
  return outputFileStems(agents).at(agent);
}

TEST(OutputFileStems, Table) {
  const struct {
    const char* name;
    std::vector<std::string> agents;
    std::string agent;
    std::string want;
  } cases[] = {
      {"plain name stays", {"buero-1", "lager_2"}, "buero-1", "buero-1"},
      {"device name", {"CON"}, "CON", "_CON"},
      {"device name in lower case", {"nul"}, "nul", "_nul"},
      {"device name with an extension", {"nul.x"}, "nul.x", "_nul.x"},
      {"numbered device", {"com1"}, "com1", "_com1"},
      {"numbered device zero", {"LPT0.pc"}, "LPT0.pc", "_LPT0.pc"},
      {"not a device: longer", {"console"}, "console", "console"},
      {"not a device: com10", {"com10"}, "com10", "com10"},
      {"not a device: only after the dot", {"pc.con"}, "pc.con", "pc.con"},
      {"trailing dot", {"pc."}, "pc.", "pc._"},
      {"only dots", {".."}, "..", ".._"},
      {"bytes no file system takes", {"a/b\\c:d*e"}, "a/b\\c:d*e", "a_b_c_d_e"},
      {"blank at the end", {"pc "}, "pc ", "pc_"},
      {"empty", {""}, "", "_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stemOf(c.agents, c.agent), c.want) << c.name;
  }
}

// Names that would share one file where case does not count each get a file of their own, the
// same whatever the order of the list; names that only meet after being made safe too.
TEST(OutputFileStems, NamesThatWouldMeetGetOneFileEach) {
  const std::vector<std::vector<std::string>> groups = {
      {"BUERO-1", "buero-1", "Buero-1"},
      {"CON", "_con"},
      {"a/b", "a_b"},
      {"pc.", "pc._"},
  };
  for (const auto& group : groups) {
    std::vector<std::string> agents = group;
    agents.push_back("other");
    const auto stems = outputFileStems(agents);
    std::set<std::string> folded;
    for (const auto& [agent, stem] : stems) {
      std::string f = stem;
      std::transform(f.begin(), f.end(), f.begin(), [](unsigned char ch) { return std::tolower(ch); });
      EXPECT_TRUE(folded.insert(f).second) << agent << " -> " << stem;
      if (agent != "other") {
        EXPECT_NE(stem.find('~'), std::string::npos) << stem;
      }
    }
    EXPECT_EQ(stems.at("other"), "other");
    std::reverse(agents.begin(), agents.end());
    EXPECT_EQ(outputFileStems(agents), stems);
  }
}

}  // namespace
}  // namespace control
