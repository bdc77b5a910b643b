// The one rule for user and group names that become part of a path or a pattern.
#pragma once

#include <cstddef>
#include <string_view>

namespace brivex {

// True when `name` may name a user or group: not empty, at most `max` characters,
// none of "/", "\\", ":", "'", "%", blank, control characters or wildcards ("*", "?",
// "[", "]"), not "." or "..", not beginning with "!", "=", "-" or ".", not ending in
// ".lock" (without regard to case).
bool valid_name(std::string_view name, size_t max);

} // namespace brivex
