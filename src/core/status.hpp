// STAT without an argument: the state of this connection.
#pragma once

#include <string>
#include <vector>

namespace brivex {

// The ten texts string 550 receives, in order.
std::vector<std::string> status_fields();

void statcmd();

} // namespace brivex
