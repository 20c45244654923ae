// Writes each build-time setting into a file of its own in the directory given.
#include <fstream>
#include <string>
#include <string_view>

#include "agent/buildinfo.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const std::pair<const char*, std::string_view> values[] = {
      {"broker", tova::defaultBroker},    {"operator", tova::operatorName},
      {"version", tova::buildVersion},    {"sign_pub", tova::builtinSignPub},
      {"ca", tova::builtinCA}};
  for (const auto& [name, value] : values) {
    std::ofstream out(dir + "/" + name + ".got", std::ios::binary);
    out.write(value.data(), static_cast<std::streamsize>(value.size()));
    if (!out) return 1;
  }
  return 0;
}
