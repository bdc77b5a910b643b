// Whole-file saves: a save replaces the content with owner and mode in place, and a
// save that fails at any step leaves the old file as it was and no temporary behind.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override { write_file(target, "old content\n"); }

    // The names in the directory, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;
    std::string target = dir / "joe";
    std::string temp = dir / ".joe.123";
};

TEST_F(AtomicFileTest, SaveReplacesTheContentWithOwnerAndMode) {
    // A leftover temporary of the same name, longer than the new text, is truncated.
    write_file(temp, std::string(200, 'x'));
    {
        AtomicFile file(target, temp);
        ASSERT_TRUE(file.is_open());
        if (geteuid() == 0) {
            EXPECT_TRUE(file.set_owner(1234, 4321));
        }
        EXPECT_TRUE(file.set_mode(0640));
        ASSERT_TRUE(file.write("new content\n"));
        EXPECT_EQ(read_file(target), "old content\n") << "nothing shows before the rename";
        ASSERT_EQ(file.commit(), 0);
        EXPECT_EQ(file.discard(), 0) << "after the rename there is nothing left to remove";
    }
    EXPECT_EQ(read_file(target), "new content\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"joe"}));
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }

    // A target that does not exist yet is created.
    std::string fresh = dir / "newbie";
    {
        AtomicFile file(fresh, dir / ".newbie.123");
        ASSERT_TRUE(file.write("first\n"));
        ASSERT_EQ(file.commit(), 0);
    }
    EXPECT_EQ(read_file(fresh), "first\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"joe", "newbie"}));
}

// Whatever already holds the temporary's name is not ours: the save fails and the
// destructor leaves it alone.
TEST_F(AtomicFileTest, TemporaryThatCannotBeCreatedIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> occupy;
        int error;
    };
    const Case cases[] = {
        {"symbolic link", [this](const std::string& p) { ASSERT_EQ(symlink((dir / "victim").c_str(), p.c_str()), 0); },
         ELOOP},
        {"directory", [](const std::string& p) { ASSERT_TRUE(std::filesystem::create_directory(p)); }, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "victim", "victim\n");
        c.occupy(temp);
        {
            AtomicFile file(target, temp);
            EXPECT_FALSE(file.is_open());
            EXPECT_EQ(file.open_error(), c.error);
            EXPECT_FALSE(file.set_mode(0644));
            EXPECT_FALSE(file.write("new content\n"));
            EXPECT_NE(file.commit(), 0);
        }
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
        EXPECT_EQ(read_file(dir / "victim"), "victim\n");
        EXPECT_EQ(read_file(target), "old content\n");
        std::filesystem::remove(temp);
    }
}

// Lowers the file-size limit so that writes to regular files fail as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*old_handler_)(int) = SIG_DFL;
};

TEST_F(AtomicFileTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
    AtomicFile file(target, temp);
    ASSERT_TRUE(file.is_open());
    bool written;
    {
        FileSizeLimit limit(4);
        written = file.write(std::string(64, 'n'));
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(file.discard(), 0);
    EXPECT_EQ(read_file(target), "old content\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"joe"}));
}

TEST_F(AtomicFileTest, FailedRenameKeepsTheTargetAndTheDestructorRemovesTheTemporary) {
    // A file cannot be renamed over a directory.
    std::filesystem::remove(target);
    write_file(dir / "joe/inside", "kept\n");
    {
        AtomicFile file(target, temp);
        ASSERT_TRUE(file.write("new content\n"));
        EXPECT_EQ(file.commit(), EISDIR);
        EXPECT_EQ(read_file(temp), "new content\n") << "the caller decides when to remove it";
    }
    EXPECT_EQ(read_file(dir / "joe/inside"), "kept\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"joe"}));
}

TEST_F(AtomicFileTest, AbandonedSaveRemovesItsTemporary) {
    {
        AtomicFile file(target, temp);
        ASSERT_TRUE(file.write("new content\n"));
        EXPECT_EQ(entries(), (std::vector<std::string>{".joe.123", "joe"}));
    }
    EXPECT_EQ(read_file(target), "old content\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"joe"}));
}

} // namespace
} // namespace brivex
