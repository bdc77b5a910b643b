// Allocation that ends the connection rather than return empty.
#include "core/alloc.hpp"

#include <cstdlib>

#include "core/lifecycle.hpp"
#include "core/log.hpp"

namespace brivex {

void* s_malloc(size_t size) {
    void* p = std::malloc(size);
    if (p != nullptr) return p;
    bx_log(LOG_TIME_PID, "error.log", "Unable to allocate %zu bytes, but failed. Bailing", size);
    dologout(LOGOUT_OK);
}

} // namespace brivex
