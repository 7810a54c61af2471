// CRC-32 of ISO 8802-3 (reflected polynomial 0xEDB88320, initial and final
// inversion): the checksum that the appliance's "cksum -o 3" prints. zlib's
// crc32 computes exactly this one, many bytes per step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tools {

/// Continues a CRC-32 over `size` bytes; start with crc = 0.
uint32_t Crc32(uint32_t crc, const void *data, size_t size);

/// Continues a CRC-32 over `count` zero bytes without touching them (a hole of a sparse file).
uint32_t Crc32Zeros(uint32_t crc, uint64_t count);

/// CRC-32 and byte count of the regular file at `path` (no link followed, never blocking on a
/// FIFO), its holes summed without being read. False (with errno) when it is no regular file
/// or cannot be read.
bool Crc32OfFile(const std::string &path, uint32_t *crc, long *size);

}  // namespace tools
