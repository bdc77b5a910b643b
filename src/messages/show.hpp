// Showing message files as continuation lines of a reply.
#pragma once

#include <string>

namespace brivex {

// Shows the message file at `path` as continuation lines of reply `code`.
// Returns 0 when the file does not exist, otherwise 1 + the number of lines sent.
int show_message(int code, const std::string& path);

// Shows the template "<datapath>/text/<name>" through show_message.
int show_text(int code, const std::string& name);

} // namespace brivex
