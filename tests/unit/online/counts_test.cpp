// Counting slots: login limits, simultaneous transfers, users online.
#include <gtest/gtest.h>

#include <vector>

#include "core/session.hpp"
#include "online/fields.hpp"
#include "online/online.hpp"

namespace brivex {
namespace {

struct Slot {
    int pid;
    const char* name;
    int gid;
    const char* ident_host;
    const char* action;
    uint64_t bytes;
};

// A hand-filled table; slot 0 is this process.
class OnlineCounts : public ::testing::Test {
protected:
    void SetUp() override {
        const Slot slots[] = {
            {100, "bob", 10, "*@client.example", "RETR own.bin", 500},          // 0: us
            {101, "bob", 10, "*@client.example", "retr a.bin", 1},              // 1
            {102, "bob", 20, "ident@other.example", "STOR b.bin", 9},           // 2
            {103, "alice", 20, "a@b@client.example", "appe c.bin", 4},          // 3
            {0, "bob", 10, "*@client.example", "RETR stale.bin", 7},            // 4: free
            {104, "alice", 30, "*@client.example", "RETR d.bin", 0},            // 5: no byte yet
            {105, "carol", 30, "noat", "RETRIEVE", 3},                          // 6
            {106, "-NEW-", 0, "*@client.example", "Connecting...", 0},          // 7
            {107, "dave", 40, "*@client.example", "LIST -l", 88},               // 8
        };
        for (const Slot& s : slots) {
            onlinerec r{};
            r.process_id = s.pid;
            copy_field(r.user_name, s.name);
            r.group_id = s.gid;
            copy_field(r.ident_host, s.ident_host);
            copy_field(r.action, s.action);
            r.transfer_bytes = s.bytes;
            table.push_back(r);
        }
        online = table.data();
        max_users = static_cast<int>(table.size());
        PID = 0;
        remotehost = "client.example";
    }
    void TearDown() override {
        online = nullptr;
        PID = -1;
        max_users = 0;
        online_hidden_from_viewer = nullptr;
        remotehost.clear();
    }
    std::vector<onlinerec> table;
};

TEST_F(OnlineCounts, UsersAndGroupsCountUsedSlotsOnly) {
    EXPECT_EQ(howmanytimes("bob"), 3);
    EXPECT_EQ(howmanytimes("alice"), 2);
    EXPECT_EQ(howmanytimes("bo"), 0);
    EXPECT_EQ(howmanytimes("nobody"), 0);
    EXPECT_EQ(howmanygrp(10), 2);
    EXPECT_EQ(howmanygrp(30), 2);
    EXPECT_EQ(howmanygrp(99), 0);
}

TEST_F(OnlineCounts, SimultaneousLoginsFromThisHost) {
    struct Case {
        const char* name;
        int limit;
        int expected;
    } cases[] = {
        {"bob", 2, 1},   // slots 0 and 1 (slot 2 is another host, slot 4 is free)
        {"bob", 3, 0},
        {"alice", 2, 1}, // "a@b@client.example": the host follows the last '@'
        {"alice", 3, 0},
        {"carol", 1, 0}, // no '@' at all
        {"nobody", 0, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(check_simul(c.name, c.limit), c.expected) << c.name << " " << c.limit;
    remotehost = "other.example";
    EXPECT_EQ(check_simul("bob", 1), 1);
    EXPECT_EQ(check_simul("bob", 2), 0);
}

TEST_F(OnlineCounts, SimultaneousTransfers) {
    struct Case {
        const char* name;
        int limit;
        int direction;
        int expected;
    } cases[] = {
        {"bob", 0, 0, 1},     // a limit of 0 is always reached
        {"nobody", 0, 1, 1},
        {"bob", 1, 0, 1},     // slot 1 downloads ("retr", any case); our own slot 0 does not count
        {"bob", 2, 0, 0},
        {"bob", 1, 1, 1},     // slot 2 uploads
        {"alice", 1, 0, 0},   // slot 5's download has not moved a byte
        {"alice", 1, 1, 1},   // "appe"
        {nullptr, 2, 0, 1},   // anybody: slots 1 and 6 ("RETRIEVE" begins with RETR)
        {nullptr, 3, 0, 0},
        {nullptr, 2, 1, 1},   // slots 2 and 3; slot 4 is free
        {nullptr, 3, 1, 0},
        {"dave", 1, 0, 0},    // a listing is no transfer
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_simul_xfers(c.name, c.limit, c.direction), c.expected)
            << (c.name ? c.name : "(all)") << " limit " << c.limit << " dir " << c.direction;
}

TEST_F(OnlineCounts, UsersOnlineLeavesOutOthersHiddenFromTheViewer) {
    EXPECT_EQ(users_online(0), 8);
    EXPECT_EQ(users_online(1), 8);
    // Hide every bob and every alice; our own slot (a bob) stays counted.
    online_hidden_from_viewer = [](const onlinerec& r) {
        return field_view(r.user_name) == "bob" || field_view(r.user_name) == "alice";
    };
    EXPECT_EQ(users_online(1), 4);
    EXPECT_EQ(users_online(0), 8);
}

TEST(OnlineCountsEmpty, NoTableCountsNothing) {
    ASSERT_EQ(online, nullptr);
    EXPECT_EQ(howmanytimes("bob"), 0);
    EXPECT_EQ(users_online(0), 0);
    EXPECT_EQ(check_simul_xfers(nullptr, 0, 0), 1);
    EXPECT_EQ(check_simul_xfers(nullptr, 1, 0), 0);
}

} // namespace
} // namespace brivex
