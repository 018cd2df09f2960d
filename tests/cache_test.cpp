/*
 * Runs the cache's folder functions on real files in a temporary directory and then looks at the
 * disk. A test builds a tree below root with write(), calls ensure, stats, measure, list_folder or
 * clear, and checks both the answer and what is left. The tiers come in the order thumbs,
 * previews, originals; the indexes into stats and the tests of stopping halfway rest on that
 * order. What lies beside root, or in its uploads folder, stands for files the cache must leave
 * alone.
 */
#include "cache.h"

#include <algorithm>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;

class CacheTest : public ::testing::Test {
protected:
    // Makes the missing parent folders too, so a test can name a deep path at once. The file holds
    // exactly size bytes.
    static void write(const fs::path& file, std::size_t size) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << std::string(size, 'x');
    }
    // measure() adds to its counters, so they have to start at zero here.
    static std::uint64_t files_below(const fs::path& folder) {
        std::uint64_t bytes = 0, files = 0;
        qs::cache::measure(folder, bytes, files);
        return files;
    }
    // The order of these three is needed: members are initialized as declared, and base is made
    // from dir and root from base.
    qs::test::TempDir dir;
    fs::path base = dir.path();
    fs::path root = base / "root";
};

TEST_F(CacheTest, MissingRootGivesZerosClearsNothingAndEnsureMakesIt) {
    const auto stats = qs::cache::stats(root);
    // A missing root still gives one row per tier, with zeros, so callers can index the result.
    ASSERT_EQ(stats.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(stats[i].tier, qs::cache::tiers[i]);
        EXPECT_EQ(stats[i].bytes, 0u);
        EXPECT_EQ(stats[i].files, 0u);
    }
    // Clearing succeeds with nothing there, and must not create the root as a side effect.
    EXPECT_TRUE(qs::cache::clear(root, true).has_value());
    EXPECT_FALSE(fs::exists(root));

    ASSERT_TRUE(qs::cache::ensure(root).has_value());
    // The second call finds the folders already made and must succeed as well.
    ASSERT_TRUE(qs::cache::ensure(root).has_value());
    for (auto tier : qs::cache::tiers) EXPECT_TRUE(fs::is_directory(root / tier));
}

TEST_F(CacheTest, FileInPlaceOfATierStopsEnsureThereAndCountsAsEmpty) {
    fs::create_directories(root);
    write(root / "previews", 10);
    // thumbs is made first, then the file named previews stops the walk, so originals is never
    // tried.
    auto made = qs::cache::ensure(root);
    ASSERT_FALSE(made.has_value());
    EXPECT_FALSE(made.error().empty());
    EXPECT_TRUE(fs::is_directory(root / "thumbs"));
    EXPECT_FALSE(fs::exists(root / "originals"));  // not reached

    write(root / "thumbs" / "ab" / "abc", 7);
    const auto stats = qs::cache::stats(root);
    EXPECT_EQ(stats[0].bytes, 7u);
    EXPECT_EQ(stats[1].bytes, 0u);  // a file, not a folder
    EXPECT_EQ(stats[1].files, 0u);
    // The file in place of the tier is passed over, not removed and not reported.
    EXPECT_TRUE(qs::cache::clear(root, true).has_value());
    EXPECT_TRUE(fs::is_regular_file(root / "previews"));
}

TEST_F(CacheTest, MeasuresEveryFileAtAnyDepthAndLinksAsThemselves) {
    ASSERT_TRUE(qs::cache::ensure(root).has_value());
    write(root / "thumbs" / "ab" / "abcd", 100);
    write(root / "thumbs" / "ab" / "abcd.123.part", 5);  // temporary files count too
    write(root / "thumbs" / ".hidden", 3);
    write(root / "previews" / "x" / "y" / "z" / "deep", 1000);
    fs::create_directories(root / "previews" / "empty" / "inner");
    // A link to a large folder outside counts as one file of its own size.
    write(base / "elsewhere" / "big", 50000);
    fs::create_directory_symlink(base / "elsewhere", root / "originals" / "link");
    // The root's other folders are not the cache's.
    write(root / "uploads" / "1.jpg", 4444);

    const auto stats = qs::cache::stats(root);
    // 100 + 5 + 3 bytes in three files; hidden and half-written files are included.
    EXPECT_EQ(stats[0].bytes, 108u);
    EXPECT_EQ(stats[0].files, 3u);
    EXPECT_EQ(stats[1].bytes, 1000u);
    EXPECT_EQ(stats[1].files, 1u);
    EXPECT_EQ(stats[2].files, 1u);
    // The size of a symbolic link is the length of the path it holds, so the 50000 bytes behind it
    // do not appear.
    EXPECT_EQ(stats[2].bytes, fs::read_symlink(root / "originals" / "link").string().size());

    EXPECT_EQ(qs::cache::to_json(stats).dump(),
              R"([{"tier":"thumbs","bytes":108,"files":3},{"tier":"previews","bytes":1000,"files":1},)"
              R"({"tier":"originals","bytes":)" +
                  std::to_string(stats[2].bytes) + R"(,"files":1}])");

    // Counters are added to, not reset.
    std::uint64_t bytes = 1, files = 1;
    // Starting from 1, the 108 bytes and 3 files of thumbs give 109 and 4.
    qs::cache::measure(root / "thumbs", bytes, files);
    EXPECT_EQ(bytes, 109u);
    EXPECT_EQ(files, 4u);
}

TEST_F(CacheTest, ClearEmptiesTheChosenTiersOnly) {
    // Both passes build the same tree from nothing, which is why the root is removed at the end of
    // the loop.
    for (bool include_thumbs : {false, true}) {
        SCOPED_TRACE(include_thumbs);
        ASSERT_TRUE(qs::cache::ensure(root).has_value());
        write(root / "thumbs" / "ab" / "abcd", 10);
        write(root / "previews" / "ab" / "abcd", 10);
        fs::create_directories(root / "previews" / "empty");
        write(root / "originals" / "cd" / "cdef", 10);
        write(base / "elsewhere" / "keep", 10);
        fs::create_directory_symlink(base / "elsewhere", root / "originals" / "link");
        write(root / "uploads" / "1.jpg", 10);

        ASSERT_TRUE(qs::cache::clear(root, include_thumbs).has_value());
        // thumbs is empty exactly when the flag asked for it; the other two tiers are emptied in
        // both passes.
        EXPECT_EQ(fs::is_empty(root / "thumbs"), include_thumbs);
        EXPECT_TRUE(fs::is_empty(root / "previews"));
        EXPECT_TRUE(fs::is_empty(root / "originals"));
        for (auto tier : qs::cache::tiers) EXPECT_TRUE(fs::is_directory(root / tier));
        EXPECT_TRUE(fs::exists(base / "elsewhere" / "keep"));  // the link went, not its target
        EXPECT_TRUE(fs::exists(root / "uploads" / "1.jpg"));
        fs::remove_all(root);
    }
}

// Root ignores permission bits; the immutable flag stops even root.
struct Immutable {
    // Records whether the flag was really set, so that the destructor undoes only what was done
    // here. It must be undone, or the temporary directory could not be removed.
    explicit Immutable(const fs::path& file) : path(file) { ok = set(FS_IMMUTABLE_FL); }
    ~Immutable() {
        if (ok) set(0);
    }
    // Changes the one flag and keeps the file's others: they are read first, the immutable bit is
    // cleared, then flags is added. set(0) therefore just takes the bit away.
    bool set(int flags) const {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return false;
        int current = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &current) == 0;
        current = (current & ~FS_IMMUTABLE_FL) | flags;
        // If reading the flags failed, current is not the file's real state, so nothing is written
        // back.
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &current) == 0;
        close(fd);
        return done;
    }
    fs::path path;
    bool ok = false;
};

TEST_F(CacheTest, ClearStopsAtTheFirstEntryThatCannotBeRemoved) {
    ASSERT_TRUE(qs::cache::ensure(root).has_value());
    write(root / "previews" / "ab" / "stuck", 10);
    write(root / "originals" / "cd" / "cdef", 10);
    Immutable stuck(root / "previews" / "ab" / "stuck");
    if (geteuid() == 0) {
        ASSERT_TRUE(stuck.ok) << "cannot set the immutable flag here";
    } else {
        // Removing a file needs write permission on the folder that holds it, so the permission is
        // taken from the folder and not from the file.
        fs::permissions(root / "previews" / "ab", fs::perms::owner_write, fs::perm_options::remove);
    }
    auto cleared = qs::cache::clear(root, false);
    EXPECT_FALSE(cleared.has_value());
    EXPECT_TRUE(fs::exists(root / "originals" / "cd" / "cdef"));  // the tier after it is untouched
    // Given back so that the temporary directory can be cleaned up.
    if (geteuid() != 0) fs::permissions(root / "previews" / "ab", fs::perms::owner_all);
}

TEST_F(CacheTest, ClearPassesOverAnEntryItCannotReadRemovesTheRestAndReportsIt) {
    ASSERT_TRUE(qs::cache::ensure(root).has_value());
    for (const char* name : {"ab", "cd", "ef", "gh"}) write(root / "previews" / name / "file", 10);
    write(root / "originals" / "xy" / "file", 10);
    // The folder reads as if the system failed on "cd" and then went on.
    const auto failing = [&](const fs::path& folder) {
        // The real listing is taken first and only the one for previews is altered, so the other
        // folders behave as usual.
        auto listing = qs::cache::list_folder(folder);
        if (listing && folder == root / "previews") {
            // Dropping the name and setting the failure together model a read that gave a part of
            // the folder and an error.
            std::erase(listing->names, "cd");
            listing->failure = std::make_error_code(std::errc::io_error);
        }
        return listing;
    };
    auto cleared = qs::cache::clear(root, false, failing);
    // Unlike an entry that cannot be removed, a reading error does not stop the clear; it is kept
    // and returned at the end.
    ASSERT_FALSE(cleared.has_value()) << "an entry was left and the clear said it succeeded";
    EXPECT_EQ(cleared.error(), std::make_error_code(std::errc::io_error).message());
    // Four files were written, and three of the names were listed and removed.
    EXPECT_EQ(files_below(root / "previews"), 1u);
    EXPECT_TRUE(fs::exists(root / "previews" / "cd" / "file"));
    EXPECT_TRUE(fs::is_empty(root / "originals")) << "the tier after it is cleared too";
}

TEST_F(CacheTest, ListsEveryNameOfAFolderAndNothingOfOneThatCannotBeOpened) {
    for (int i = 0; i < 300; ++i) write(root / ("f" + std::to_string(i)), 1);
    fs::create_directories(root / "sub");
    const auto listing = qs::cache::list_folder(root);
    ASSERT_TRUE(listing);
    EXPECT_FALSE(listing->failure);
    // 300 files and the one folder; the entries for the folder itself and its parent are left out.
    EXPECT_EQ(listing->names.size(), 301u);
    EXPECT_EQ(std::count(listing->names.begin(), listing->names.end(), "sub"), 1);
    // Failure to open gives no listing at all, while an error during reading gives a listing with
    // its failure set.
    EXPECT_FALSE(qs::cache::list_folder(root / "missing"));
    EXPECT_FALSE(qs::cache::list_folder(root / "f0")) << "a file is no folder";
}

}  // namespace
