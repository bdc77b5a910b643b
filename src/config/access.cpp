// Permission keywords.
//
// A permission line names users, groups and flags; deciding it needs the logged-in
// user's record. Until the access lists are evaluated here, every keyword refuses:
// refusing is the answer that can never hand a user a right he lacks.
#include "config/access.hpp"

#include "core/reply.hpp"

namespace brivex {

int has_access(const char* keyword, int report) {
    if (report) nareply(keyword);
    return 0;
}

} // namespace brivex
