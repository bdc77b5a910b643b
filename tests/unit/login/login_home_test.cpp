// The home-tree test every path command relies on, and the listing confinement.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "login/login.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

// One row gives a home directory, the path tested and the expected check_home result, 1 inside or
// 0 outside.
struct HomeCase {
    const char* home;
    const char* path;
    int inside;
};

class CheckHome : public ::testing::TestWithParam<HomeCase> {};

// check_home must match whole path components: "/site/bobby" and "/site/bo" share text with
// "/site/bob" yet count as outside. A trailing slash or a deeper path counts as inside, and a home
// of "/" holds every absolute path. State is reset on both sides because home is global.
TEST_P(CheckHome, IsAComponentTest) {
    reset_login_state();
    home = GetParam().home;
    EXPECT_EQ(check_home(GetParam().path), GetParam().inside) << GetParam().home << " vs " << GetParam().path;
    reset_login_state();
}

INSTANTIATE_TEST_SUITE_P(Paths, CheckHome,
                         ::testing::Values(HomeCase{"/site/bob", "/site/bob", 1},
                                           HomeCase{"/site/bob", "/site/bob/", 1},
                                           HomeCase{"/site/bob", "/site/bob/in/x", 1},
                                           HomeCase{"/site/bob", "/site/bobby", 0},
                                           HomeCase{"/site/bob", "/site/bo", 0},
                                           HomeCase{"/site/bob", "/site", 0},
                                           HomeCase{"/site/bob", "/etc/passwd", 0},
                                           HomeCase{"/", "/etc/passwd", 1},
                                           HomeCase{"/", "/", 1}));

// Builds a real tree with one link that stays inside the home and one that leads out. home is
// resolved with realpath so the expected strings compare against resolved paths. restrict_home
// must follow links, clamp any climb above home to home itself, and confine a missing entry by its
// text alone.
TEST(RestrictHome, StaysInsideTheHomeTree) {
    test::TempDir dir;
    std::string root = dir.path();
    ASSERT_EQ(mkdir((root + "/home").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/home/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/outside").c_str(), 0755), 0);
    ASSERT_EQ(symlink((root + "/outside").c_str(), (root + "/home/escape").c_str()), 0);
    ASSERT_EQ(symlink((root + "/home/sub").c_str(), (root + "/home/inner").c_str()), 0);
    char resolved[4096];
    ASSERT_NE(realpath((root + "/home").c_str(), resolved), nullptr);
    reset_login_state();
    home = resolved;
    currentdir = home;

    EXPECT_EQ(restrict_home("sub"), home + "/sub");
    EXPECT_EQ(restrict_home("/sub"), home + "/sub");
    EXPECT_EQ(restrict_home("inner"), home + "/sub");   // a link that stays inside
    EXPECT_EQ(restrict_home("escape"), home);           // a link that leads out
    EXPECT_EQ(restrict_home(".."), home);
    EXPECT_EQ(restrict_home("/../../.."), home);
    EXPECT_EQ(restrict_home("missing"), home + "/missing");   // confined by its text
    EXPECT_EQ(restrict_home("missing/../../.."), home);
    currentdir = home + "/sub";
    EXPECT_EQ(restrict_home("."), home + "/sub");
    reset_login_state();
}

} // namespace
} // namespace brivex
