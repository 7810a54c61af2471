#include "platform/core/pathjoin.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// A path that fits is joined whole; one that would be cut, even by its terminator
// alone, is not handed on in part.
TEST(PathJoin, WholePathOrNothing) {
    struct Case {
        const char *dir;
        const char *name;
        size_t size;
        const char *joined;  // nullptr: refused
        int error;
    } cases[] = {
        {"/volume1", "VelmUpgrade.tar", 64, "/volume1/VelmUpgrade.tar", 0},
        {"/", "x", 64, "//x", 0},
        {"", "x", 64, "/x", 0},
        {"/a", "bc", 6, "/a/bc", 0},  // exactly fits with its terminator
        {"/a", "bcd", 6, nullptr, ENAMETOOLONG},
        {"/volume1/velmb@ckup", "zImage", 8, nullptr, ENAMETOOLONG},
        {nullptr, "x", 64, nullptr, EINVAL},
        {"/a", nullptr, 64, nullptr, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dir ? c.dir : "(null)") + " + " + (c.name ? c.name : "(null)"));
        char buf[64];
        memset(buf, 'z', sizeof buf);
        errno = 0;
        bool joined = PathJoin(buf, c.size, c.dir, c.name);
        EXPECT_EQ(joined, c.joined != nullptr);
        EXPECT_STREQ(buf, c.joined ? c.joined : "");
        if (!c.joined) {
            EXPECT_EQ(errno, c.error);
        }
    }
    char small[4];
    EXPECT_FALSE(PathJoin(small, "/ab", "c"));
    EXPECT_STREQ(small, "");
    EXPECT_FALSE(PathJoin(small, 0, "/", "c"));
}

}  // namespace
