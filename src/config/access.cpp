// Access lists. Until the terms are evaluated, every keyword refuses: refusing is
// the answer that can never hand a user a right he lacks.
#include "config/access.hpp"

#include "core/reply.hpp"

namespace brivex {

int has_access(const char* keyword, int quiet, int, const aclentry*) {
    if (!quiet) nareply(keyword);
    return 0;
}

} // namespace brivex
