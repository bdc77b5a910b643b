// Command loop.
#include "core/command_loop.hpp"

#include "core/grammar.hpp"
#include "core/signals.hpp"

namespace brivex {

void command_loop() {
    for (;;) {
        // A reload asked for by SIGHUP happens here, between lines.
        handle_pending_signals();
        read_command_line();
    }
}

} // namespace brivex
