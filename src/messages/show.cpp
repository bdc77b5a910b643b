// Message files as reply lines. Cookies inside them are not expanded here: each line
// goes out as it stands, with its colour codes translated by the reply layer.
#include "messages/show.hpp"

#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/sys.hpp"

namespace brivex {

int show_message(int code, const std::string& path) {
    std::string text;
    int err = 0;
    const char* step = nullptr;
    if (!sys_read_file(path, text, err, step)) return 0;
    int shown = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lreply_noflush(code, "%s", line.c_str());
        ++shown;
        pos = end + 1;
    }
    reply_flush();
    return 1 + shown;
}

int show_text(int code, const std::string& name) { return show_message(code, datapath + "/text/" + name); }

} // namespace brivex
