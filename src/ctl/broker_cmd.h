// The broker subcommands of tova-ctl (accounts on a mosquitto with the dynamic-security plugin),
// and the provisioning steps that `code` uses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <memory>

#include "base/result.h"
#include "control/provision.h"
#include "ctl/options.h"

namespace ctl {

// The cause of errors of provisionCode and revokeCode when the broker could not be used at all
// (connection, login, no answer from the plugin to the subscription).
extern const base::Error kErrBrokerUnusable;

// `tova-ctl broker SUBCOMMAND ...`; returns the exit code.
int cmdBroker(const std::vector<std::string>& argv);

// The account of a fresh code (made by makeCode) on the broker, its expiry recorded. args
// carries the broker settings of the admin account and the code book's flags.
base::Result<control::ProvisionedCode> provisionCode(const Args& args, std::int64_t ttlSeconds,
                                                     const std::function<std::string()>& makeCode,
                                                     const std::string& note = {});
// Deletes a code's account (the broker disconnects an agent using it), clears its retained
// status with the control account (args' own, not the administrator's) and forgets it.
base::Status revokeCode(const Args& args, const std::string& account);

// The code book of args' history file.
base::Result<std::unique_ptr<control::CodeBook>> openCodeBook(const Args& a);

}  // namespace ctl
