// Start-up pieces: command-line options, values copied from the configuration, the
// greeting, the reverse look-up retries.
#include <gtest/gtest.h>

#include <netdb.h>

#include <cstring>
#include <vector>

#include "config/config.hpp"
#include "core/net.hpp"
#include "core/options.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/startup.hpp"
#include "transfer/state.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

// Copies each argument's buffer pointer into a null-terminated argv. The pointers stay valid
// because the by-value `args` outlives the call. argc counts only the real arguments, so the
// trailing nullptr sits at argv[argc] as the convention expects.
void parse(std::vector<std::string> args, Options& opts) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    parse_options(static_cast<int>(args.size()), argv.data(), opts);
}

class StartupTest : public ::testing::Test {
protected:
    // Options, settings and the parsed configuration are globals, so each test starts from reset
    // values. datapath is then pointed at the test's own area, which is where config() writes and
    // area.log() reads.
    void SetUp() override {
        reset_session_state();
        reset_transfer_state();
        reset_settings();
        cleanup_acl();
        datapath = area.path();
    }
    // Resetting again after the test keeps one test's globals and configuration entries from
    // leaking into the next test in the binary.
    void TearDown() override {
        cleanup_acl();
        reset_session_state();
        reset_transfer_state();
        reset_settings();
    }
    // Writes the text as brivex.conf in the area and parses it at once. Reading the file again
    // replaces what an earlier call loaded, which GreetingForms relies on.
    void config(const std::string& text) {
        test::write_file(area.path() + "/brivex.conf", text);
        ASSERT_EQ(readacl(area.path() + "/brivex.conf"), 1);
    }
    test::DataArea area;
};

TEST_F(StartupTest, TimeoutOptionsRaiseAndLowerEachOther) {
    struct Case {
        std::vector<std::string> args;
        int def, max, now;
    };
    // -t sets the default and -T the maximum, and whichever comes later drags the other along. "-t
    // 300 -T 200" lowers the default to 200, while "-T 200 -t 300" raises the maximum to 300. A
    // default of 8000 above the usual maximum of 7200 lifts the maximum too. With no options the
    // values are 900/7200/900, and timeout always equals the resulting default.
    const Case cases[] = {
        {{"brivex", "-t", "300", "-T", "200"}, 200, 200, 200},
        {{"brivex", "-T", "200", "-t", "300"}, 300, 300, 300},
        {{"brivex", "-t", "8000"}, 8000, 8000, 8000},
        {{"brivex", "-T", "600"}, 600, 600, 600},
        {{"brivex", "-t", "60"}, 60, 7200, 60},
        {{"brivex"}, 900, 7200, 900},
    };
    for (const auto& c : cases) {
        // The timeouts are globals, so each case resets them before parsing.
        reset_session_state();
        Options opts;
        parse(c.args, opts);
        // The argument count is printed only to tell the failing case apart.
        EXPECT_EQ(defaulttimeout, c.def) << c.args.size();
        EXPECT_EQ(maxtimeout, c.max);
        EXPECT_EQ(timeout, c.now);
    }
}

TEST_F(StartupTest, FlagsPathsAndBadOptions) {
    Options opts;
    // The single-letter flags are clustered in one argument. The unknown -u and -q and the final
    // -n, which lacks its value, are each logged to error.log rather than stopping the parse,
    // since the options around them still take effect.
    parse({"brivex", "-dlXiobIe", "-n", "0", "-r", "/x.conf", "-s", "/s.bin", "-u", "7", "-q", "-n"}, opts);
    EXPECT_EQ(debug, 1);
    EXPECT_EQ(logging, 1);
    EXPECT_EQ(loglogins, 2);
    EXPECT_EQ(log_incoming_xfers, 1);
    EXPECT_EQ(log_outbound_xfers, 1);
    EXPECT_EQ(port_bouncer, 1);
    EXPECT_EQ(get_ident, 0);
    EXPECT_EQ(euro, 1);
    EXPECT_EQ(resolve_dns, 0);
    EXPECT_EQ(opts.config_path, "/x.conf");
    EXPECT_EQ(opts.strings_path, "/s.bin");
    std::string log = area.log("error.log");
    EXPECT_NE(log.find("unknown option -u ignored\n"), std::string::npos) << log;
    EXPECT_NE(log.find("unknown option -q ignored\n"), std::string::npos) << log;
    EXPECT_NE(log.find("option -n requires an argument\n"), std::string::npos) << log;
}

TEST_F(StartupTest, PortTables) {
    // The ranges cover four forms: reversed (40010-40000), equal ends (40000-40000), a single port
    // (5000) and a normal range.
    config("pasv_ports 40010-40000 40000-40000 5000 6000-6010\n");
    read_runtime_settings();
    // Only a passive list is configured, so the active index stays at -1.
    EXPECT_EQ(pasv_port_index, 0);
    EXPECT_EQ(active_port_index, -1);
    // The reversed range is swapped and logged, while an equal-ended range is kept as a single
    // port with high 0, like 5000, and is not logged. A low of 0 marks the end of the table.
    EXPECT_EQ(pasv_ports[0].low, 40000);
    EXPECT_EQ(pasv_ports[0].high, 40010);
    EXPECT_EQ(pasv_ports[1].low, 40000);
    EXPECT_EQ(pasv_ports[1].high, 0);
    EXPECT_EQ(pasv_ports[2].low, 5000);
    EXPECT_EQ(pasv_ports[2].high, 0);
    EXPECT_EQ(pasv_ports[3].low, 6000);
    EXPECT_EQ(pasv_ports[3].high, 6010);
    EXPECT_EQ(pasv_ports[4].low, 0);
    std::string log = area.log("error.log");
    EXPECT_NE(log.find("Incorrect pasv_ports range 40010-40000: reversing\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("40000-40000"), std::string::npos);
    // Later readers see the argument cut at its '-'.
    aclentry* e = nullptr;
    // The stored configuration entry itself was cut where the range's '-' was, so its first
    // argument now reads only "40010".
    ASSERT_NE(getaclentry("pasv_ports", e), nullptr);
    EXPECT_STREQ(e->argument(0), "40010");
}

TEST_F(StartupTest, RuntimeValuesAndTheirBounds) {
    struct Case {
        const char* conf;
        int mmap;
    };
    // mmap_amount is kept only within 1..50; 0, 51 and an absent setting all give 4.
    const Case cases[] = {{"mmap_amount 0\n", 4}, {"mmap_amount 51\n", 4}, {"mmap_amount 50\n", 50},
                          {"mmap_amount 1\n", 1}, {"", 4}};
    for (const auto& c : cases) {
        // Clearing the loaded entries first keeps a previous case's mmap_amount line from being
        // found again.
        cleanup_acl();
        config(std::string("# values\n") + c.conf);
        read_runtime_settings();
        EXPECT_EQ(mmap_amount, c.mmap) << c.conf;
    }
    cleanup_acl();
    config("use_dir_size kilo\nlslong -l 300\nfile_dl_count 257\nsim_xfers 3 2\n"
           "cscript RETR pre /bin/a.sh\ncscript STOR post /bin/b.sh\ncscript DELE during /bin/c.sh\n"
           "cscript MKD pre\ncscript RMD pre /bin/never.sh\n");
    read_runtime_settings();
    EXPECT_EQ(use_dir_size, 2);
    EXPECT_EQ(switches, "-l");
    // Only the low byte of the star count is kept: 300 & 0xff = 44.
    EXPECT_EQ(maxstars, 300 & 0xff);
    EXPECT_EQ(file_dl_count, 1);
    EXPECT_EQ(total_sim_downloads, 3);
    EXPECT_EQ(total_sim_uploads, 2);
    ASSERT_EQ(cscripts.size(), 3u); // the walk stops at the line without a script
    // "pre" and "post" map to their own kinds, and any other word, here "during", maps to
    // CSCRIPT_OTHER.
    EXPECT_EQ(cscripts[0].kind, CSCRIPT_PRE);
    EXPECT_EQ(cscripts[1].kind, CSCRIPT_POST);
    EXPECT_EQ(cscripts[2].kind, CSCRIPT_OTHER);
    EXPECT_EQ(cscripts[2].path, "/bin/c.sh");
}

TEST_F(StartupTest, OwnerSettingsAndBufferSize) {
    // A dl_buffer_size of 0 is not taken; the size reads 8192 instead.
    config("ownerdb 1\nownerdb_invoke 1\nbrivex_user 1001 1002\ndl_buffer_size 0\n");
    read_owner_settings();
    EXPECT_EQ(use_owner, 1);
    EXPECT_EQ(use_owner_perms, 1);
    EXPECT_EQ(bx_runas_uid, 1001u);
    EXPECT_EQ(bx_runas_gid, 1002u);
    EXPECT_EQ(dl_buffer_size, 8192);
    // reset_session_state is followed by restoring datapath, as SetUp does, before the second
    // configuration is written.
    reset_session_state();
    datapath = area.path();
    cleanup_acl();
    config("ownerdb_invoke 1\nbrivex_user 5\ndl_buffer_size 65536\n");
    read_owner_settings();
    EXPECT_EQ(use_owner_perms, 0); // only read when ownerdb is on
    // Without ownerdb the brivex_user line is not applied, so the uid reads 99 rather than 5.
    EXPECT_EQ(bx_runas_uid, 99u);
    EXPECT_EQ(dl_buffer_size, 65536);
}

TEST_F(StartupTest, StatSectionsAreCountedUntilOneLacksAPattern) {
    std::string conf;
    // Eleven sections, S0..S10, each with a pattern, are all counted.
    for (int i = 0; i < 11; ++i) conf += "stat_section S" + std::to_string(i) + " /s" + std::to_string(i) + "/*\n";
    config(conf);
    EXPECT_EQ(count_stat_sections(), 11);
    cleanup_acl();
    // The second line has no pattern, so counting stops at 1 and section C is never reached.
    config("stat_section A /a/*\nstat_section B\nstat_section C /c/*\n");
    EXPECT_EQ(count_stat_sections(), 1);
}

TEST_F(StartupTest, GreetingForms) {
    // With no configuration the site name is "FTP". sitename_long replaces it, with [:space:]
    // turned into a blank. login_prompt replaces the whole greeting, version included.
    EXPECT_EQ(greeting_text(), std::string("FTP (") + kVersion + ") ready.");
    config("sitename_long My[:space:]Site\n");
    EXPECT_EQ(greeting_text(), std::string("My Site (") + kVersion + ") ready.");
    config("login_prompt Welcome!\n");
    EXPECT_EQ(greeting_text(), "Welcome!");
}

// The call counter is shared by the three fake resolvers and is zeroed before each case.
int lookups = 0;
int again_lookup(const sockaddr_storage&, std::string&) {
    ++lookups;
    return EAI_AGAIN;
}
int fail_lookup(const sockaddr_storage&, std::string&) {
    ++lookups;
    return EAI_NONAME;
}
int good_lookup(const sockaddr_storage&, std::string& name) {
    ++lookups;
    name = "host.example";
    return 0;
}

TEST(ReverseName, RetriesOnlyTemporaryFailures) {
    sockaddr_storage ss{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(0x0a010203);
    struct Case {
        NameLookup fn;
        int retries;
        std::string name;
        int calls;
    };
    // A temporary failure (EAI_AGAIN) is retried: with 2 retries that makes 3 calls before falling
    // back to the numeric address. With 0 retries the resolver is not called at all. A permanent
    // failure (EAI_NONAME) gets one call despite 5 retries, and a success returns the resolved
    // name after one call.
    const Case cases[] = {
        {again_lookup, 2, "10.1.2.3", 3}, {again_lookup, 0, "10.1.2.3", 0}, {fail_lookup, 5, "10.1.2.3", 1},
        {good_lookup, 1, "host.example", 1},
    };
    for (const auto& c : cases) {
        lookups = 0;
        EXPECT_EQ(reverse_name(ss, c.retries, c.fn, 0), c.name);
        EXPECT_EQ(lookups, c.calls);
    }
}

} // namespace
} // namespace brivex

#include "core/status.hpp"

namespace brivex {
namespace {

TEST_F(StartupTest, StatusFieldsDescribeTheConnection) {
    remotehost = "client.example";
    remoteip = "10.1.2.3";
    // With nothing set up, status_fields gives ten fields: the site name, the version, the host,
    // the address, the login state, the type, structure and mode, the data-connection kind, and an
    // address part that starts empty.
    auto f = status_fields();
    ASSERT_EQ(f.size(), 10u);
    EXPECT_EQ(f[0], "FTP");
    EXPECT_EQ(f[1], kVersion);
    EXPECT_EQ(f[2], "client.example");
    EXPECT_EQ(f[3], "10.1.2.3");
    EXPECT_EQ(f[4], "Waiting for user name");
    EXPECT_EQ(f[5] + f[6] + f[7], "ImageFileStream");
    EXPECT_EQ(f[8], "No data connection");
    EXPECT_EQ(f[9], "");

    config("sitename_long My[:space:]Site\n");
    askpasswd = 1;
    type = TYPE_A;
    usedefault = 0;
    data_dest.sin_addr.s_addr = htonl(0x7f000001);
    // Port 1025 is 4*256+1, which shows as the ",4,1" ending of the PORT-style tuple.
    data_dest.sin_port = htons(1025);
    f = status_fields();
    EXPECT_EQ(f[0], "My Site");
    EXPECT_EQ(f[4], "Waiting for password");
    EXPECT_EQ(f[5], "ASCII");
    EXPECT_EQ(f[8], "PORT");
    EXPECT_EQ(f[9], " (127,0,0,1,4,1)");

    // logged_in takes precedence over the askpasswd that is still set from above.
    logged_in = 1;
    c_username = "averyveryverylongusername123";
    f = status_fields();
    EXPECT_EQ(f[4], "Logged in as averyveryverylonguserna"); // 23 characters of the name
}

} // namespace
} // namespace brivex
