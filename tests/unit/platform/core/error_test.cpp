#include "platform/core/error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/strlist/strlist.h"

namespace {

constexpr const char kModule[] = "error_test.c";

TEST(ErrorState, RecordsModuleAndLineAndSurvivesSuccess) {
    VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
    const int line = __LINE__ - 1;
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_WRITE_FAILED);
    EXPECT_STREQ(VLIBCErrorFileText(), "error_test.c");
    EXPECT_EQ(VLIBCErrorLine(), line);

    // A successful library call leaves the record as it was.
    UniqueStrList list(VLIBCListAlloc(512));
    ASSERT_TRUE(list);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_WRITE_FAILED);

    // A failing one overwrites it with its own module.
    EXPECT_EQ(VLIBCListGet(list.get(), 0), nullptr);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(VLIBCErrorFileText(), "list_get.c");

    char text[64];
    snprintf(text, sizeof text, "[0x%04X %s:%d]", VLIBC_ERR_ARGS);
    EXPECT_EQ(std::string(text).substr(0, 19), "[0x0D00 list_get.c:");
}

}  // namespace
