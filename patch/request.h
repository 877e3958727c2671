// The option mode's request as the command line gives it: the pattern, the
// offset and the bytes written (or a rules file), the guard, the limits.
#pragma once

#include <string_view>

#include "cli/options.h"
#include "patch/kind.h"
#include "patch/option_mode.h"

// True when the options name what to patch: a fragment, an offset and the
// bytes written, or a rules file.
bool asks_option_mode(const ParsedArgs& parsed);

// The complaint about options that cannot go together, or empty.
std::string_view option_conflict(const ParsedArgs& parsed, bool option_mode);

// Reads the rules and the range of the option mode into `request`. False
// after printing the complaint.
bool read_request(const PatcherKind& kind, const ParsedArgs& parsed, OptionRequest& request);
