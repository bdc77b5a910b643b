// bxstrings: compiles strings-kit source into the server's strings file, dumps a
// strings file back as source, and checks source against the server's arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings_file.hpp"
#include "core/strings_source.hpp"
#include "core/sys.hpp"

namespace brivex {
namespace {

constexpr const char* kUsage =
    "usage: bxstrings compile -o OUT.bin [--no-check] FILE.bxs...\n"
    "       bxstrings dump FILE.bin\n"
    "       bxstrings check FILE.bxs...\n"
    "\n"
    "  compile   parse the source files, check every text against the arguments the\n"
    "            server passes, and write the strings file OUT.bin\n"
    "            --no-check  skip the argument check (records are still validated)\n"
    "  dump      print a strings file as source text\n"
    "  check     parse and check source files without writing anything\n"
    "\n"
    "Problems are printed as \"file:line: message\". The exit status is 0 on success\n"
    "and 1 on any error.\n";

// Returns 1 so the caller can use it directly as the exit status.
int usage_error(const std::string& why) {
    std::fprintf(stderr, "bxstrings: %s\n(try \"bxstrings --help\")\n", why.c_str());
    return 1;
}

void print(const SourceDiag& d) { std::fprintf(stderr, "%s\n", d.text().c_str()); }

// Parses, validates and (when asked) checks the files; prints every problem.
// Returns the number of errors.
size_t load_and_check(const std::vector<std::string>& files, bool check, StringsSource& src) {
    for (const auto& f : files) src.add_file(f);
    size_t errors = src.errors().size();
    for (const auto& d : src.errors()) print(d);
    // The parser already enforces the record limits; this keeps the tool honest should
    // the two ever drift apart.
    for (size_t i = 0; i < src.records().size(); ++i) {
        std::string why = validate_record(src.records()[i]);
        if (why.empty()) continue;
        const auto& at = src.places()[i];
        print({at.file, at.header_line, false, "string " + std::to_string(src.records()[i].number) + ": " + why});
        ++errors;
    }
    if (check) {
        for (const auto& d : check_strings(src, true)) {
            print(d);
            if (!d.warning) ++errors;
        }
    }
    return errors;
}

std::string dir_of(const std::string& path) {
    // For example, "a.bin" gives ".", "/a.bin" gives "/" and "out/a.bin" gives "out".
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Temporary file beside the target, flushed to disk, renamed over it: a reader never
// sees a short strings file, and a crash leaves the old one in place.
bool write_atomically(const std::string& path, const std::string& data) {
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    // O_EXCL makes the open fail when a file by that name already exists.
    UniqueFd fd = sys_open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!fd) {
        std::fprintf(stderr, "bxstrings: cannot create %s: %s\n", tmp.c_str(), errno_text(errno).c_str());
        return false;
    }
    // step names the first step that failed, for the message.
    const char* step = nullptr;
    if (sys_write_all(fd.get(), data.data(), data.size()) < 0)
        step = "write";
    else if (::fsync(fd.get()) < 0)
        step = "fsync";
    else if (::close(fd.release()) < 0)
        step = "close";
    else if (::rename(tmp.c_str(), path.c_str()) < 0)
        step = "rename";
    if (step) {
        // errno is saved before reset and unlink, which may change it.
        int err = errno;
        fd.reset();
        ::unlink(tmp.c_str());
        std::fprintf(stderr, "bxstrings: cannot %s %s: %s\n", step, path.c_str(), errno_text(err).c_str());
        return false;
    }
    // Without this the rename itself may not survive a crash.
    UniqueFd dir = sys_open(dir_of(path), O_RDONLY | O_DIRECTORY);
    // A failing directory fsync is not reported, and the function still returns true.
    if (dir) ::fsync(dir.get());
    return true;
}

int cmd_compile(const std::vector<std::string>& args) {
    std::string out;
    bool check = true;
    std::vector<std::string> files;
    bool options = true;
    // "--" ends the options. The output can be given as "-o FILE" or as "-oFILE", so "-ofoo.bin"
    // sets out to "foo.bin". A lone "-" is taken as a file name.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (options && a == "--") {
            options = false;
        } else if (options && a == "-o") {
            if (i + 1 >= args.size()) return usage_error("-o needs a file name");
            out = args[++i];
        } else if (options && a.starts_with("-o")) {
            out = a.substr(2);
        } else if (options && a == "--no-check") {
            check = false;
        } else if (options && a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option \"" + a + "\" for compile");
        } else {
            files.push_back(a);
        }
    }
    if (out.empty()) return usage_error("compile needs an output file (-o OUT.bin)");
    if (files.empty()) return usage_error("compile needs at least one source file");

    StringsSource src;
    size_t errors = load_and_check(files, check, src);
    if (errors) {
        std::fprintf(stderr, "bxstrings: %zu error%s, %s not written\n", errors, errors == 1 ? "" : "s",
                     out.c_str());
        return 1;
    }
    // The file is written only when there are no errors, and a failed write exits with 1.
    return write_atomically(out, encode_strings(src.records())) ? 0 : 1;
}

int cmd_check(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    bool options = true;
    for (const auto& a : args) {
        if (options && a == "--")
            options = false;
        else if (options && a.size() > 1 && a[0] == '-')
            return usage_error("unknown option \"" + a + "\" for check");
        else
            files.push_back(a);
    }
    if (files.empty()) return usage_error("check needs at least one source file");
    StringsSource src;
    // check always runs the argument check and never writes a file.
    size_t errors = load_and_check(files, true, src);
    if (errors) {
        std::fprintf(stderr, "bxstrings: %zu error%s\n", errors, errors == 1 ? "" : "s");
        return 1;
    }
    return 0;
}

int cmd_dump(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error("dump takes exactly one strings file");
    const std::string& path = args[0];
    std::string image;
    int err = 0;
    const char* step = nullptr;
    if (!sys_read_file(path, image, err, step)) {
        std::fprintf(stderr, "bxstrings: cannot %s %s: %s\n", step, path.c_str(), errno_text(err).c_str());
        return 1;
    }
    // Escapes stay as written: the dump must compile back to the same file.
    std::vector<StringRecord> records;
    std::string error;
    // The false argument keeps escapes as written, per the comment above.
    if (!decode_strings(image, records, error, false)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    for (const auto& r : records)
        for (size_t i = 0; i < r.lines.size(); ++i) {
            // Problems found in a line are printed as warnings and do not change the exit status.
            std::string why = source_line_problem(r.lines[i]);
            if (!why.empty())
                std::fprintf(stderr, "%s: warning: string %d line %zu: %s\n", path.c_str(), r.number, i + 1,
                             why.c_str());
        }
    std::string text = write_strings_source(records);
    if (sys_write_all(STDOUT_FILENO, text.data(), text.size()) < 0) {
        std::fprintf(stderr, "bxstrings: cannot write: %s\n", errno_text(errno).c_str());
        return 1;
    }
    return 0;
}

int run(int argc, char** argv) {
    // With no command, the usage text goes to stderr and the exit status is 1. An explicit help
    // request goes to stdout and exits with 0.
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    const std::string_view cmd = argv[1];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    // -h or --help anywhere after the command prints the help, even after "--" or with an unknown
    // command.
    for (const auto& a : args)
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    if (cmd == "compile") return cmd_compile(args);
    if (cmd == "dump") return cmd_dump(args);
    if (cmd == "check") return cmd_check(args);
    return usage_error("unknown command \"" + std::string(cmd) + "\"");
}

} // namespace
} // namespace brivex

int main(int argc, char** argv) { return brivex::run(argc, argv); }
