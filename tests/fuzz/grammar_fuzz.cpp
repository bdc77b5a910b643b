// Fuzz target: arbitrary bytes on the control connection of a session, through the
// line reader and the command grammar. The first byte picks logged in or not, so the
// SITE rules are reached as well as the login refusals.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/config.hpp"
#include "core/control.hpp"
#include "core/getline.hpp"
#include "core/grammar.hpp"
#include "core/lifecycle.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/strings_file.hpp"
#include "transfer/state.hpp"

namespace {

struct LoggedOut {};

[[noreturn]] void leave(int) { throw LoggedOut{}; }

class FuzzControl : public brivex::ControlChannel {
public:
    FuzzControl(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    ssize_t read_bytes(void* out, size_t len) override {
        if (pos_ >= size_) return 0;
        size_t n = std::min(len, size_ - pos_);
        std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write_bytes(const void*, size_t len) override {
        written_ += len;
        return static_cast<ssize_t>(len);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    size_t written_ = 0;
};

void init_once() {
    static bool done = false;
    if (done) return;
    done = true;
    brivex::end_process = leave;
    brivex::read_stringfile(BRIVEX_STRINGS_FILE);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    init_once();
    if (size == 0) return 0;
    brivex::reset_session_state();
    brivex::reset_transfer_state();
    brivex::reset_parser_state();
    brivex::reset_reply_state();
    // Nowhere to log to: the log writer skips a missing logs directory.
    brivex::datapath = "/nonexistent-brivex-fuzz";
    brivex::logged_in = data[0] & 1;
    FuzzControl ctl(data + 1, size - 1);
    brivex::set_control(&ctl);
    try {
        while (auto line = brivex::bx_getline(brivex::kCommandLineMax, ctl)) brivex::parse_command_line(*line);
    } catch (const LoggedOut&) {
    }
    brivex::reply_flush();
    brivex::set_control(nullptr);
    brivex::cleanup_acl();
    return 0;
}
