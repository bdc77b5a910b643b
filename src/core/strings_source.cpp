// Strings-kit source: parser, writer and the check against the argument table.
#include "core/strings_source.hpp"

#include <set>

#include "core/format.hpp"
#include "core/string_kinds.hpp"
#include "core/sys.hpp"

namespace brivex {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Parses the rest of an '@' line. Returns the number, or 0 with `why` set.
int parse_header(std::string_view line, std::string& why) {
    size_t i = 1;
    long long n = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        // Digits are still consumed once n passes the maximum, but n stops growing, so it cannot
        // overflow and @99999999999 still reaches the range error; leading zeros are accepted, so
        // @007 is string 7.
        if (n <= kStringNumberMax) n = n * 10 + (line[i] - '0');
        ++i;
    }
    if (i == 1) {
        why = "\"@\" must be followed by a string number";
        return 0;
    }
    size_t rest = i;
    while (rest < line.size() && is_blank(line[rest])) ++rest;
    // After the number and any blanks only a # comment may follow: @12 # note passes, @12x fails.
    if (rest < line.size() && line[rest] != '#') {
        why = "unexpected \"" + std::string(line.substr(rest)) + "\" after the string number";
        return 0;
    }
    // Checked after the trailing text, so @0 and @20001 report the range, quoting the digits as
    // written.
    if (n < 1 || n > kStringNumberMax) {
        why = "string number " + std::string(line.substr(1, i - 1)) + " is out of range 1..20000";
        return 0;
    }
    return static_cast<int>(n);
}

std::string place_text(const RecordPlace& p) { return p.file + ":" + std::to_string(p.header_line); }

} // namespace

// Builds file:line: warning: message, dropping the line when it is not positive and the separator
// when nothing precedes it.
std::string SourceDiag::text() const {
    std::string t = file;
    if (line > 0) t += ":" + std::to_string(line);
    if (!t.empty()) t += ": ";
    if (warning) t += "warning: ";
    return t + message;
}

// The record under construction in add; finish either keeps it or drops it, and resets it.
struct StringsSource::Pending {
    StringRecord rec;
    RecordPlace place;
    size_t length = 0; // text bytes so far, newlines between lines included
    bool open = false; // a header was read and its text is being collected
    bool bad = false;  // an error was reported; the record is not kept
};

void StringsSource::error(std::string_view file, int line, std::string message) {
    errors_.push_back(SourceDiag{std::string(file), line, false, std::move(message)});
}

// Keeps records_ and places_ index-aligned, which check_strings relies on; the reset happens in
// every case, so calling it on a fresh Pending does nothing.
void StringsSource::finish(Pending& p) {
    if (p.open && !p.bad) {
        if (p.rec.lines.empty()) {
            error(p.place.file, p.place.header_line,
                  "string " + std::to_string(p.rec.number) + " has no text lines");
        } else {
            records_.push_back(std::move(p.rec));
            places_.push_back(p.place);
        }
    }
    p = Pending{};
}

void StringsSource::add(std::string_view file, std::string_view text) {
    Pending p;
    bool skipping = false; // after a header that could not be read, until the next one
    int lineno = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Past the last newline pos goes beyond the text and ends the loop, so a trailing newline
        // adds no empty line and a last line without one is still read.
        pos = end + 1;
        ++lineno;
        // CR LF endings read as LF; hence source_line_problem refuses lines ending in CR.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        // Reported for every line, comments and skipped lines included, before any other handling.
        const bool has_nul = line.find('\0') != std::string_view::npos;
        if (has_nul) error(file, lineno, "the line holds a NUL byte");

        // Blank and # lines never become text, so a text line beginning with # needs the backslash
        // escape.
        if (line.empty() || line[0] == '#') continue;

        if (line[0] == '@') {
            finish(p);
            // skipping stays true unless the header parses, so the text under a bad header is
            // dropped without further reports.
            skipping = true;
            if (has_nul) continue;
            std::string why;
            int number = parse_header(line, why);
            if (number == 0) {
                error(file, lineno, "bad header: " + why);
                continue;
            }
            skipping = false;
            p.open = true;
            p.rec.number = number;
            p.place = RecordPlace{std::string(file), lineno, lineno};
            // seen_ spans every file added, so duplicates across files are caught too; the
            // duplicate stays open but bad, so its text is swallowed rather than reported as
            // stray.
            auto [it, fresh] = seen_.emplace(number, p.place);
            if (!fresh) {
                error(file, lineno,
                      "string " + std::to_string(number) + " is defined twice (first at " + place_text(it->second) +
                          ")");
                p.bad = true;
            }
            continue;
        }

        if (skipping) continue;
        if (!p.open) {
            error(file, lineno, "text before the first \"@\" header");
            skipping = true; // one report for the whole stretch
            continue;
        }
        // One backslash is removed only before @, # or backslash, the inverse of
        // write_strings_source; any other leading backslash is kept as text.
        if (line[0] == '\\' && line.size() > 1 && (line[1] == '@' || line[1] == '#' || line[1] == '\\'))
            line.remove_prefix(1);
        if (has_nul) {
            p.bad = true;
            continue;
        }
        if (p.bad) continue;
        const std::string num = std::to_string(p.rec.number);
        // Tested before adding, so the 51st line is the one reported.
        if (p.rec.lines.size() == static_cast<size_t>(kStringLinesMax)) {
            error(file, lineno, "string " + num + " has more than 50 lines");
            p.bad = true;
            continue;
        }
        // Counts a newline before every line but the first, the same measure as validate_record:
        // two 10-byte lines make 21.
        p.length += (p.rec.lines.empty() ? 0 : 1) + line.size();
        if (p.length > static_cast<size_t>(kStringLengthMax)) {
            error(file, lineno, "string " + num + " is longer than 20480 bytes");
            p.bad = true;
            continue;
        }
        p.rec.lines.emplace_back(line);
        p.place.last_line = lineno;
    }
    finish(p);
}

void StringsSource::add_file(const std::string& path) {
    std::string text;
    int err = 0;
    const char* step = nullptr;
    if (!sys_read_file(path, text, err, step)) {
        error(path, 0, std::string("cannot ") + step + ": " + errno_text(err));
        return;
    }
    add(path, text);
}

// Each case is a line add would not read back unchanged: empty lines are skipped, a trailing CR is
// stripped, and a newline would split the line.
std::string source_line_problem(std::string_view line) {
    if (line.empty()) return "an empty line cannot be written";
    if (line.find('\n') != std::string_view::npos) return "the line holds a newline";
    if (line.find('\0') != std::string_view::npos) return "the line holds a NUL byte";
    if (line.back() == '\r') return "a carriage return at the end of a line is dropped when read back";
    return {};
}

std::string write_strings_source(const std::vector<StringRecord>& records) {
    std::string out;
    for (const auto& r : records) {
        if (!out.empty()) out += '\n';
        out += '@' + std::to_string(r.number) + '\n';
        for (const auto& l : r.lines) {
            if (!l.empty() && (l[0] == '@' || l[0] == '#' || l[0] == '\\')) out += '\\';
            out += l;
            out += '\n';
        }
    }
    return out;
}

// Unknown numbers and texts starting with %file:/ are not checked; otherwise only the given last
// line is checked against the kinds.
std::string check_string_text(int number, std::string_view last_line) {
    const char* kinds = string_kinds(number);
    if (!kinds) return {};
    if (last_line.starts_with("%file:/")) return {};
    return check_format(last_line, kinds, true);
}

// Records whose number is not in the table are warned about only when strict; every table number
// that no record defines yields a warning with no file or line.
std::vector<SourceDiag> check_strings(const StringsSource& src, bool strict) {
    std::vector<SourceDiag> out;
    const auto& recs = src.records();
    const auto& places = src.places();
    std::set<int> defined;
    for (size_t i = 0; i < recs.size(); ++i) {
        const auto& r = recs[i];
        const auto& at = places[i];
        defined.insert(r.number);
        const char* kinds = string_kinds(r.number);
        if (!kinds) {
            if (strict)
                out.push_back({at.file, at.header_line, true,
                               "string " + std::to_string(r.number) + " is not one the server uses"});
            continue;
        }
        if (r.lines.empty()) continue;
        std::string why = check_string_text(r.number, r.lines.back());
        if (!why.empty())
            out.push_back({at.file, at.last_line, false,
                           "string " + std::to_string(r.number) + " (arguments \"" + kinds + "\"): " + why});
    }
    for (const auto& k : string_kinds_table()) {
        if (defined.count(k.number)) continue;
        out.push_back({"", 0, true,
                       "string " + std::to_string(k.number) + " (arguments \"" + k.kinds + "\") is missing"});
    }
    return out;
}

} // namespace brivex
