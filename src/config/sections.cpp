// Statistics sections and allowed hours, read from the configuration at each call.
#include "config/sections.hpp"

#include <strings.h>

#include <cstring>
#include <ctime>
#include <string_view>

#include "config/config.hpp"
#include "core/session.hpp"
#include "fs/match.hpp"

namespace brivex {

int SECTION = 0;
int CSECTION = 0;

namespace {

constexpr size_t kPatternTextMax = 20479;
constexpr std::string_view kAnd = "[:and:]";

// The last `stat_section` line matching `dir` (a path with its "/" appended) among
// those walked before the first line lacking argument `needed`; its index among the
// lines, or -1.
int last_matching(const std::string& dir, int needed, const aclentry** found) {
    int index = -1;
    int n = 0;
    aclentry* cursor = nullptr;
    while (const aclentry* line = getaclentry("stat_section", cursor)) {
        bool complete = true;
        for (int i = 0; i <= needed; ++i) complete = complete && line->argument(i) != nullptr;
        if (!complete) break;
        if (statsection_match(line->argument(1), dir.c_str())) {
            index = n;
            if (found != nullptr) *found = line;
        }
        ++n;
    }
    return index;
}

std::string as_dir(const char* path) { return std::string(path != nullptr ? path : "") + "/"; }

} // namespace

int statsection_match(const char* patterns, const char* path) {
    if (patterns == nullptr || path == nullptr) return 0;
    std::string_view text(patterns, ::strnlen(patterns, kPatternTextMax));
    while (true) {
        size_t cut = text.find(kAnd);
        std::string alt(text.substr(0, cut));
        // compare() takes an empty pattern for "everything"; a stray "[:and:]" at either
        // end must not turn a section into a catch-all.
        if (!alt.empty() && compare(alt.c_str(), path, 0)) return 1;
        if (cut == std::string_view::npos) return 0;
        text.remove_prefix(cut + kAnd.size());
    }
}

int get_section(const char* path) {
    int n = last_matching(as_dir(path), 1, nullptr);
    return n >= 0 && n < kSectionCount ? n : 0;
}

int get_sect_name(const char* path, std::string& name) {
    const aclentry* line = nullptr;
    int n = last_matching(as_dir(path), 1, &line);
    if (n < 0) {
        name = "DEFAULT";
        return 0;
    }
    name = line->argument(0);
    return n < kSectionCount ? n : 0;
}

int get_credit_section(const char* path) {
    const aclentry* line = nullptr;
    int n = last_matching(as_dir(path), 2, &line);
    if (n < 0 || n >= kSectionCount) return 0;
    return ::strcasecmp(line->argument(2), "yes") == 0 ? n : 0;
}

int in_timeframe_at(int start, int end, int hour) {
    if (start < 0 || start > 23 || end < 0 || end > 23 || start == end) return 1;
    if (end < start) return hour >= start || hour < end ? 1 : 0;
    return start <= hour && hour < end ? 1 : 0;
}

int in_timeframe(int start, int end) {
    time_t now = site_now();
    struct tm tm {};
    if (localtime_r(&now, &tm) == nullptr) return 1;
    return in_timeframe_at(start, end, tm.tm_hour);
}

} // namespace brivex
