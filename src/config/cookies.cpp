// The template-line store: the lines of message template files, loaded on first use
// and kept for the life of the process.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/session.hpp"
#include "core/sys.hpp"

namespace brivex {
namespace {

std::vector<std::unique_ptr<cookieline>> cookie_lines;
cookieline* cookie_head = nullptr;
cookieline* cookie_tail = nullptr;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

enum class Load { ok, unreadable, failed };

// Reads the whole file. `unreadable` covers what the caller replaces by its notice
// line (no file, no size, nothing in it); `failed` is a failure to read what is there.
Load load_template(const std::string& path, std::string& text) {
    UniqueFd fd = sys_open(path, O_RDONLY);
    if (!fd) return Load::unreadable;
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0 || st.st_size <= 0) return Load::unreadable;
    auto size = static_cast<size_t>(st.st_size);
    std::unique_ptr<char, FreeDeleter> buf(static_cast<char*>(std::malloc(size + 1)));
    if (!buf) return Load::failed;
    ssize_t got = sys_read_full(fd.get(), buf.get(), size);
    if (got < 0) return Load::failed;
    if (got == 0) return Load::unreadable;
    text.assign(buf.get(), static_cast<size_t>(got));
    return Load::ok;
}

void append_line(std::string_view name, std::string_view text) {
    auto line = std::make_unique<cookieline>();
    line->name.assign(name);
    line->text.assign(text.substr(0, kCookieTextMax));
    cookieline* raw = line.get();
    cookie_lines.push_back(std::move(line));
    if (cookie_tail != nullptr)
        cookie_tail->next = raw;
    else
        cookie_head = raw;
    cookie_tail = raw;
}

} // namespace

int readcookies(const char* name) {
    if (name == nullptr) return 0;
    std::string_view stored_name = std::string_view(name).substr(0, kCookieNameMax);
    std::string text;
    switch (load_template(datapath + "/text/" + name, text)) {
    case Load::failed:
        return 0;
    case Load::unreadable:
        // Templates that walk these lines then show the reader why they are empty.
        text = std::string("Can't read ") + name;
        break;
    case Load::ok:
        break;
    }

    bool added = false;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        line = line.substr(0, line.find('\0'));
        if (line.empty()) continue;
        append_line(stored_name, line);
        added = true;
    }
    return added ? 1 : 0;
}

cookieline* getacookie(const char* name, cookieline*& cursor) {
    cookieline* c = cursor != nullptr ? cursor->next : cookie_head;
    if (name == nullptr) c = nullptr;
    while (c != nullptr && c->name != name) c = c->next;
    cursor = c;
    return c;
}

void cleanup_cookies() {
    cookie_head = nullptr;
    cookie_tail = nullptr;
    cookie_lines.clear();
}

} // namespace brivex
