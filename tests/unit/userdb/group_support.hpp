// A throwaway site for group tests: data area with logs/ and groups/, and a group
// file of our own; the group database and the loaded group are reset around each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../support.hpp"
#include "core/session.hpp"
#include "userdb/groupfile.hpp"
#include "userdb/groups.hpp"

namespace brivex::test {

class GroupSite : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(area.path() + "/groups");
        std::filesystem::create_directories(area.path() + "/etc");
        saved_grp_ = grp_path;
        grp_path = area.path() + "/etc/group";
        reset_group_db();
        reset_groupfile_state();
    }
    void TearDown() override {
        reset_group_db();
        reset_groupfile_state();
        grp_path = saved_grp_;
    }
    std::string groups_dir() const { return area.path() + "/groups"; }
    std::string error_log() const { return area.log("error.log"); }

    DataArea area;

private:
    std::string saved_grp_;
};

} // namespace brivex::test
