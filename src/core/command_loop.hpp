// The command loop: reads command lines for ever; every way out is dologout.
#pragma once

namespace brivex {

[[noreturn]] void command_loop();

} // namespace brivex
