// Facts of the operating system that the agent reports or reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The account the agent runs under (Windows: domain\user); empty when it cannot be read.
std::optional<std::string> userName();
// The full name of the user the program runs as, for showing who acts (POSIX: the first field of
// the account's GECOS entry; Windows: the display name); the user name when none is set.
std::optional<std::string> userFullName();
// The DNS host name; empty when it cannot be read.
std::optional<std::string> hostName();
std::int64_t processId();
// The program's arguments after its name, in UTF-8. On Windows they are read from the wide
// command line: argv there holds them in the ANSI code page, which cannot carry every character.
std::vector<std::string> programArguments(int argc, char** argv);
// The value of an environment variable, if set.
std::optional<std::string> getEnv(const char* name);

// The certificates that the system trusts as roots for TLS, each DER encoded, where the system
// keeps them in a store of its own (Windows: the ROOT store). nullopt where the TLS library's own
// default locations are the system's roots (POSIX).
std::optional<std::vector<std::string>> systemRootCertificates();

// The operating system and processor the program is built for ("linux"/"windows", "amd64").
const char* osName();
const char* archName();

}  // namespace platform
