// Pure rules of the capacity checks: the partition line of the disk tool,
// the resizeable system-partition layout and the volume-space sentence.
#pragma once

#include <cstddef>
#include <cstdint>

/// Reserve added to the patch's extract size on the system partition (KiB).
constexpr int64_t kSysPartitionReserveKiB = 10240;
/// Capacity assumed for a resizeable system partition (KiB).
constexpr uint64_t kResizeableCapacityKiB = 361431;
/// Partition 3 of a resizeable layout starts after this sector.
constexpr uint64_t kResizeableStartAfter = 1333331;

/// a + b, held at the 64-bit limits instead of overflowing: an absurd size from a
/// file is simply too big.
constexpr int64_t UPDTSaturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}
/// a * b, held at the 64-bit limits likewise.
constexpr int64_t UPDTSaturatingMul(int64_t a, int64_t b) {
    int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
    return product;
}

/// Parses "<dev> <start> <x> <size> <id> ...": true with the fields stored, false when
/// a field is missing or the id field ends the line (the caller tells what it read).
bool UPDTParsePartitionLine(const char *line, uint64_t *start, int64_t *size, uint64_t *id);
/// True for partition 1 sizes of the resizeable layout (273042 or 530082 sectors).
constexpr bool UPDTResizeablePartition1(uint64_t sectors) { return sectors == 273042 || sectors == 530082; }
/// "Insufficient capacity ..." with (need / 1024 + 1) MB, cut to size bytes.
void UPDTFormatCapacityMessage(char *buf, size_t size, int64_t needKiB);

/// Systems below this build get the package-space check.
constexpr int32_t kPackageSpaceBuildLimit = 7278;
