// CRC-32 of ISO 8802-3: reflected polynomial 0xEDB88320, initial and final inversion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace appliance {

/// Continues a CRC-32 over `size` bytes; start with crc = 0.
inline uint32_t Crc32(uint32_t crc, const unsigned char *data, size_t size) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace appliance
