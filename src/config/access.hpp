// Permission keywords: which users may use a SITE command or option.
#pragma once

namespace brivex {

// Whether the current user may use `keyword` (a "-name" permission line). With
// `report`, a refusal has been answered with the "not allowed" display.
int has_access(const char* keyword, int report);

} // namespace brivex
