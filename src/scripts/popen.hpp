// The script runner: starts an outside program without a shell, with an argument
// vector, its standard output and error joined in one pipe that the server reads
// line by line, and reaps it when the stream is closed.
//
// The child runs with the connection's identity as it was before the start's
// privileged stretch (real, effective and saved ids all set to it and checked), with
// every descriptor but the pipe closed, standard input closed, default signal
// dispositions and an empty signal mask, and the process's environment (the section
// entry refreshed first). It is root only when the connection itself was root.
//
// Callers must not hold a privileged stretch of their own while starting a script:
// the identity noted is the effective one at the call. A start attempted as effective
// root after a login as another user fails with EPERM.
//
// There is no time limit: a script that never ends its output blocks its caller.
// Reading stops early only where the caller says so; closing the stream then makes
// further writes of the script fail (SIGPIPE) so that it ends.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

#include "core/sys.hpp"

namespace brivex {

// The longest output line handed on; the rest of a longer line is dropped.
inline constexpr size_t kScriptLineMax = 8191;
// brivex_tokenize_popen: each text is cut at this many characters before splitting,
// and the whole argument vector holds at most this many words.
inline constexpr size_t kTokenTextMax = 2000;
inline constexpr size_t kTokenWordsMax = 99;

// How a script ended.
struct ScriptStatus {
    enum How { EXITED, SIGNALED, WAIT_FAILED, NOT_STARTED };
    How how = NOT_STARTED;
    int code = 0; // exit code 0-255 when EXITED, the signal number when SIGNALED

    bool exited_with(int c) const { return how == EXITED && code == c; }
};

// The read end of one script's pipe and the script's process. Move-only; destroying
// an open stream closes it and reaps the child.
class ScriptOutput {
public:
    ScriptOutput() = default;
    ScriptOutput(UniqueFd fd, pid_t pid) : fd_(std::move(fd)), pid_(pid) {}
    ScriptOutput(ScriptOutput&& o) noexcept;
    ScriptOutput& operator=(ScriptOutput&& o) noexcept;
    ScriptOutput(const ScriptOutput&) = delete;
    ScriptOutput& operator=(const ScriptOutput&) = delete;
    ~ScriptOutput();

    // True from a successful start until close.
    bool valid() const { return pid_ > 0; }
    explicit operator bool() const { return valid(); }
    pid_t pid() const { return pid_; }

    // The next output line without its line end ("\n", or "\r\n"). A line longer
    // than `max` is cut to `max` bytes and the rest of it skipped. The last line may
    // lack its "\n". Bytes are passed on as they are (NUL included). Returns false
    // at the end of the output (or on a read error).
    bool read_line(std::string& line, size_t max = kScriptLineMax);

    // Reads and drops everything up to the end of the output.
    void drain();

    // Closes the read end and waits for exactly this child, with interrupt, quit and
    // hang-up held back meanwhile. A stream that is not open gives NOT_STARTED.
    ScriptStatus close();

private:
    bool fill();

    UniqueFd fd_;
    pid_t pid_ = -1;
    std::array<char, 4096> buf_{};
    size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
};

// Starts `path` with the complete argument vector `argv` (argv[0] included; an empty
// vector gives argv[0] = path). The common starter of the variants below. On failure
// (no pipe, no process) the stream is not valid and errno tells why.
ScriptOutput brivex_args_popen(const std::string& path, const std::vector<std::string>& argv);

// Starts `path` with the argument vector (path, args...).
ScriptOutput brivex_popen(const std::string& path, const std::vector<std::string>& args);

// Splits `command` and then each of `more` at blanks and tabs (each text first cut
// at kTokenTextMax characters, kTokenWordsMax words in all) and starts the first
// word with all the words as argument vector. No words: not valid, errno ENOENT.
ScriptOutput brivex_tokenize_popen(const std::string& command, const std::vector<std::string>& more);

// The word list brivex_tokenize_popen starts.
std::vector<std::string> tokenize_script_words(const std::string& command, const std::vector<std::string>& more);

// Closes the stream and returns the child's exit code (0-255); a child ended by a
// signal gives 0, and -1 means the stream was not started or the wait failed. Hooks
// that must not take a killed script for a success use ScriptOutput::close.
int ftpd_pclose(ScriptOutput& stream);

} // namespace brivex
