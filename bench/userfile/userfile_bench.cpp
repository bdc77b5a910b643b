// User-file costs: parse-only load, the full save (temporary file, fsync, rename) and
// the locked read-modify-write a command does.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "core/session.hpp"
#include "userdb/userrec.hpp"

namespace {

using namespace brivex;

// A data area with one user in a throwaway directory, three statistics sections.
class Site {
public:
    // Creates the throwaway directory and points the global datapath at it. It then loads
    // brivex.conf into the configuration store and writes the user file "joe". A failed mkdtemp or
    // readacl aborts, since no benchmark can run without this data area.
    Site() {
        char tmpl[] = "/tmp/brivex-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/users");
        std::filesystem::create_directories(dir_ + "/logs");
        datapath = dir_;
        std::ofstream(dir_ + "/brivex.conf") << "stat_section DEFAULT *\nstat_section MP3 /mp3/*\nstat_section ISO /iso/*\n";
        if (readacl(dir_ + "/brivex.conf") != 1) std::abort();
        std::ofstream(dir_ + "/users/joe")
            << "USER Senior courier\nGENERAL 1,2097152 600 512000 0\nLOGINS 3 2 2 -1\nTIMEFRAME 8 23\n"
               "FLAGS 13AB\nTAGLINE Keep it clean\nDIR /incoming\nADDED 1262304000 admin\nEXPIRES 0\n"
               "CREDITS 15728640 -2048 0 \nRATIO 3 -1 0 \nALLUP 1200 83886080 7200 3 3072 12 0 0 0 \n"
               "ALLDN 800 41943040 3600 0 0 0 0 0 0 \nWKUP 12 524288 60 0 0 0 0 0 0 \n"
               "WKDN 4 1024 2 0 0 0 0 0 0 \nDAYUP 1 2048 1 0 0 0 0 0 0 \nDAYDN 0 0 0 0 0 0 0 0 0 \n"
               "MONTHUP 40 1048576 300 1 1 1 0 0 0 \nMONTHDN 20 524288 100 0 0 0 0 0 0 \n"
               "NUKE 1700000000 2 350 0 0 0 0 0 0 \nTIME 412 0 0 0\nGROUP staff 1\nGROUP couriers 0\n"
               "PRIVATE vip\nIP *@10.0.0.*\nDNS ident@*.example.net\n";
    }
    // Empties the configuration store before removing the directory. The error_code overload of
    // remove_all reports failures in ec rather than throwing from the destructor.
    ~Site() {
        cleanup_acl();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

void BM_LoadUserfile(benchmark::State& state) {
    Site site;
    for (auto _ : state) {
        // Each pass parses the whole file afresh.
        if (load_userfile("joe") != 0) state.SkipWithError("load failed");
        // Passing a field of ug, which load_userfile fills, keeps the compiler from discarding the
        // load.
        benchmark::DoNotOptimize(ug.login_count);
    }
}
BENCHMARK(BM_LoadUserfile);

void BM_UpdateUser(benchmark::State& state) {
    Site site;
    // The record is read once, outside the timed loop, so each iteration times only update_user's
    // full save.
    if (load_userfile("joe") != 0) state.SkipWithError("load failed");
    for (auto _ : state) {
        // Bumping a field each pass makes every save write content that differs from the last.
        ++ug.login_count;
        if (update_user(ug) != 0) state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_UpdateUser)->Unit(benchmark::kMicrosecond);

void BM_LockLoadWrite(benchmark::State& state) {
    Site site;
    for (auto _ : state) {
        // Each pass takes the lock and reloads before the write, so the timing covers the whole
        // locked cycle.
        if (lockload_userfile("joe") != 0) state.SkipWithError("lockload failed");
        ++ug.login_count;
        if (update_user(ug) != 0) state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_LockLoadWrite)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
