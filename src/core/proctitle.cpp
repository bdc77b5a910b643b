// Process title over the argument area.
#include "core/proctitle.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/session.hpp"

// The environment that getenv reads; init_proctitle points it at heap copies.
extern char** environ;

namespace brivex {

namespace {
char* title_start = nullptr;
size_t title_size = 0;
} // namespace

void init_proctitle(int argc, char** argv, char** envp) {
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return;
    char* end = argv[0] + std::strlen(argv[0]);
    // The usable area is the run of strings lying end to end after argv[0], each one starting one
    // byte past the previous terminator; end finishes on the last one's terminator.
    for (int i = 1; i < argc; ++i)
        if (argv[i] == end + 1) end = argv[i] + std::strlen(argv[i]);
    size_t envc = 0;
    if (envp != nullptr) {
        for (; envp[envc] != nullptr; ++envc)
            if (envp[envc] == end + 1) end = envp[envc] + std::strlen(envp[envc]);
        // The environment moves so that its old place can hold the title.
        char** copy = static_cast<char**>(std::calloc(envc + 1, sizeof(char*)));
        if (copy != nullptr) {
            for (size_t i = 0; i < envc; ++i) copy[i] = strdup(envp[i]);
            environ = copy;
        }
    }
    title_start = argv[0];
    title_size = static_cast<size_t>(end - argv[0]);
}

void bxsetproctitle(const char* fmt, ...) {
    char text[8192];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    proctitle = text;
    // proctitle is kept even when there is no area to write to.
    if (title_start == nullptr || title_size < 2) return;
    std::string line = "brivex:";
    for (const char* p = text; *p; ++p)
        if (*p != '\r' && *p != '\n') line += *p;
    // At most title_size - 1 characters are copied and the rest is blanked, with the final NUL at
    // title_size; e.g. a 20-byte area shows 19 characters and a blank.
    size_t n = std::min(line.size(), title_size - 1);
    std::memcpy(title_start, line.data(), n);
    std::memset(title_start + n, ' ', title_size - n);
    title_start[title_size] = '\0';
}

} // namespace brivex
