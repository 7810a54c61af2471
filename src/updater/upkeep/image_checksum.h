// The checksum line of a handed-over root image.
#pragma once

/// Writes the one-line "checksum.velm" beside the handed-over image. false on failure, which is logged.
bool UPDTWriteImageChecksum(const char *imagePath);
