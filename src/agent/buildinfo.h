// Settings fixed when the program is built (CMake cache variables); empty means "none".
#pragma once

#include <string_view>

namespace tova {

extern const std::string_view defaultBroker;   // broker URL used when TOVA_BROKER is unset
extern const std::string_view operatorName;    // display name of the operator
extern const std::string_view buildVersion;    // "version" of the online status
extern const std::string_view builtinSignPub;  // Base64 of the control side's PEM public key
extern const std::string_view builtinCA;       // Base64 of a PEM CA bundle
// The broker account of an agent built for one PC, used when TOVA_USER is unset; empty in
// other builds.
extern const std::string_view builtinUser;
extern const std::string_view builtinPass;

}  // namespace tova
