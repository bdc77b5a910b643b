// Handlers of the commands the grammar answers itself, and dispatch of every command
// to the handler of its subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/command_table.hpp"

namespace brivex {

// The login check of the rules: true when logged in, else 530 and the line is answered.
bool require_login();

void run_ftp_command(const CommandEntry& e, const std::optional<std::string>& arg, const std::vector<uint64_t>& nums,
                     const std::vector<char>& letters);
void run_site_command(const CommandEntry& e, const std::optional<std::string>& arg, const std::vector<uint64_t>& nums,
                      bool trailing_blank);

// A `site_cmd` line of a kind other than "is": runs its script. Returns commandret.
int run_custom_command(aclentry* entry, const std::string& rest, const std::string& line);

// The `cscript` script before a line: true when it refused the line (and has
// answered it).
bool run_pre_command_script(const std::string& line);

} // namespace brivex
