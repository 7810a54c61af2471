/*
 * Tests UPDTSavedDir, which records the current directory on Save and is true while it holds one.
 * Restore goes back there and lets go, and destruction returns only if a directory is still held.
 * A later Save replaces the earlier one.
 */
#include "updater/run/saveddir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace {

TEST(SavedDir, RestoreReturnsAndALaterSaveReplacesTheEarlierOne) {
    TempDir a, b;
    ASSERT_FALSE(a.path().empty() || b.path().empty());
    const std::filesystem::path before = std::filesystem::current_path();
    // Moving into a first makes the first Save record a.
    std::filesystem::current_path(a.path());
    {
        UPDTSavedDir saved;
        EXPECT_FALSE(saved);
        ASSERT_TRUE(saved.Save());
        EXPECT_TRUE(saved);
        std::filesystem::current_path(b.path());
        ASSERT_TRUE(saved.Save());  // from here on b is the saved directory
        std::filesystem::current_path("/");
        EXPECT_TRUE(saved.Restore());
        EXPECT_FALSE(saved);
        // canonical resolves any links in the temporary path, as the current directory reports it
        // resolved.
        EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(b.path()));
        std::filesystem::current_path("/");
    }
    // Nothing held: leaving the scope stays where it is.
    EXPECT_EQ(std::filesystem::current_path(), "/");
    // The process's own directory is restored so that later tests start where they would have.
    std::filesystem::current_path(before);
}

TEST(SavedDir, LeavingTheScopeReturnsToAHeldDirectory) {
    TempDir a;
    ASSERT_FALSE(a.path().empty());
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(a.path());
    {
        UPDTSavedDir saved;
        ASSERT_TRUE(saved.Save());
        std::filesystem::current_path("/");
    }
    // The scope ended while a was still held, so destruction went back to it.
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(a.path()));
    std::filesystem::current_path(before);
}

}  // namespace
