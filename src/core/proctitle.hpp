// The process title shown by ps: "brivex:" and a text, written over the argument area.
#pragma once

namespace brivex {

// Remembers the argument and environment strings the process was started with; the
// environment is copied elsewhere first so the area can be reused.
void init_proctitle(int argc, char** argv, char** envp);

void bxsetproctitle(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace brivex
