// The tools' CRC-32 is the one that "cksum -o 3" prints: the check values of
// the ISO 8802-3 CRC, continued over pieces, and over holes taken as zeros.
#include <gtest/gtest.h>

#include <string>

#include "crc32.h"

namespace {

uint32_t Of(const std::string &text) { return tools::Crc32(0, text.data(), text.size()); }

TEST(Crc32Test, MatchesTheCheckValuesAndContinuesOverPiecesAndZeros) {
    EXPECT_EQ(Of(""), 0u);
    EXPECT_EQ(Of("123456789"), 0xCBF43926u);
    EXPECT_EQ(Of("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    const std::string text = "The quick brown fox jumps over the lazy dog";
    for (size_t cut : {size_t{0}, size_t{1}, size_t{20}, text.size()}) {
        uint32_t c = tools::Crc32(0, text.data(), cut);
        EXPECT_EQ(tools::Crc32(c, text.data() + cut, text.size() - cut), 0x414FA339u) << cut;
    }
    for (size_t zeros : {size_t{0}, size_t{1}, size_t{3}, size_t{4096}, size_t{65536 + 7}, size_t{1} << 21}) {
        const std::string padded = text + std::string(zeros, '\0');
        EXPECT_EQ(tools::Crc32Zeros(Of(text), zeros), Of(padded)) << zeros;
        EXPECT_EQ(tools::Crc32Zeros(0, zeros), Of(std::string(zeros, '\0'))) << zeros;
    }
}

}  // namespace
