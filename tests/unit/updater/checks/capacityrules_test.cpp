/*
 * Checks the pure helpers of the capacity check: reading start, size and a hexadecimal id from a
 * partition line, recognizing two particular partition-1 sizes, 64-bit addition and multiplication
 * that stop at the limits, and the message that names the space still needed.
 */
#include "updater/checks/capacityrules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PartitionLine, FieldsAndShapes) {
    struct Case {
        const char *line;
        bool parsed;
        uint64_t start;
        int64_t size;
        uint64_t id;
    } cases[] = {
        {"/dev/sda1 2048 532129 530082 fd Linux raid autodetect\n", true, 2048, 530082, 0xfd},
        {"/dev/sda3\t1333332  2000000\t666669 83 Linux", true, 1333332, 666669, 0x83},
        {"  /dev/sda1 2048 532129 530082 fd \n", true, 2048, 530082, 0xfd},
        {"/dev/sda1 2048 532129 530082 fd\n", false, 0, 0, 0},
        {"/dev/sda1 2048 532129 530082 fd", false, 0, 0, 0},
        {"/dev/sda1 2048 532129 530082\n", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"\n", false, 0, 0, 0},
        {"a b c d e f", true, 0, 0, 0xe},
    };
    for (const Case &c : cases) {
        // Seeding the outputs with 7 makes any write on a failed parse visible.
        uint64_t start = 7, id = 7;
        int64_t size = 7;
        EXPECT_EQ(UPDTParsePartitionLine(c.line, &start, &size, &id), c.parsed) << c.line;
        if (!c.parsed) {
            EXPECT_EQ(start, 7u) << "outputs are written only on success: " << c.line;
            continue;
        }
        EXPECT_EQ(start, c.start) << c.line;
        EXPECT_EQ(size, c.size) << c.line;
        EXPECT_EQ(id, c.id) << c.line;
    }
}

TEST(ResizeableLayout, OnlyTheTwoPartition1Sizes) {
    EXPECT_TRUE(UPDTResizeablePartition1(273042));
    EXPECT_TRUE(UPDTResizeablePartition1(530082));
    // Only the exact sizes count; a single sector less is refused.
    EXPECT_FALSE(UPDTResizeablePartition1(530081));
    EXPECT_FALSE(UPDTResizeablePartition1(0));
}

TEST(SaturatingArithmetic, HeldAtTheLimitsInsteadOfWrapping) {
    struct Case {
        int64_t a, b, sum, product;
    } cases[] = {
        {100000, 10240, 110240, 1024000000},
        {INT64_MAX - 100, 10240, INT64_MAX, INT64_MAX},
        {2, 5000000000000000000, 5000000000000000002, INT64_MAX},
        {2, -5000000000000000000, -4999999999999999998, INT64_MIN},
        {INT64_MIN, -1, INT64_MIN, INT64_MAX},
        {-1, INT64_MIN, INT64_MIN, INT64_MAX},
        {INT64_MIN, INT64_MAX, -1, INT64_MIN},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(UPDTSaturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(UPDTSaturatingMul(c.a, c.b), c.product) << c.a << " * " << c.b;
    }
}

TEST(CapacityMessage, NeedInWholeMegabytesPlusOne) {
    struct Case {
        int64_t needKiB;
        const char *mb;
    } cases[] = {{1228800, "1201.00"}, {0, "1.00"}, {1023, "1.00"}, {1024, "2.00"}};
    for (const Case &c : cases) {
        char buf[256];
        UPDTFormatCapacityMessage(buf, sizeof buf, c.needKiB);
        EXPECT_EQ(std::string(buf), std::string("Insufficient capacity for update. Please make sure the volume has at least ") +
                                        c.mb + " MB available.")
            << c.needKiB;
    }
}

}  // namespace
