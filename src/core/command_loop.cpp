// Command loop. Until the full command grammar is in place it knows the commands a
// client needs before login to look around and leave: QUIT, STAT and NOOP.
#include "core/command_loop.hpp"

#include <unistd.h>

#include <cctype>

#include "core/getline.hpp"
#include "core/lifecycle.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/signals.hpp"
#include "core/status.hpp"
#include "online/online.hpp"

namespace brivex {

namespace {

// The line as received, without its line end.
std::string strip_line_end(const std::string& line) {
    size_t end = line.find_first_of("\r\n");
    return end == std::string::npos ? line : line.substr(0, end);
}

void syntax_error(const std::string& status) {
    if (logged_in) stringreply(500, 5, 0, status);
    else stringreply(530, 8, 0);
}

} // namespace

void handle_command_line(const std::string& line) {
    std::string status = strip_line_end(line);
    size_t blank = status.find(' ');
    std::string word = status.substr(0, blank);
    for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool has_arg = blank != std::string::npos;
    set_current_action(status);

    if (word == "QUIT" && !has_arg) {
        stringreply(221, 173, 0);
        dologout(0);
    } else if (word == "STAT" && !has_arg) {
        statcmd();
    } else if (word == "NOOP" && !has_arg) {
        stringreply(200, 9, 0, "NOOP");
    } else {
        syntax_error(status);
    }
}

void command_loop() {
    install_idle_handler();
    for (;;) {
        handle_pending_signals();
        alarm(static_cast<unsigned>(timeout));
        auto line = bx_getline(kCommandLineMax);
        if (!line) dologout(0);
        handle_pending_signals();
        handle_command_line(*line);
    }
}

} // namespace brivex
