// Allocation for the places that cannot go on without the memory.
#pragma once

#include <cstddef>

namespace brivex {

// malloc(3) that never returns empty: when the memory cannot be had, the failure is
// logged and the connection ends (dologout, status 0). Free the result with free(3).
void* s_malloc(size_t size);

} // namespace brivex
