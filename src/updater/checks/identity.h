// The identity check of a small update.
#pragma once

/// Small update: true when the "unique" of patchDir's "VERSION" equals the
/// running system's (logs why not).
bool UPDTSmallUpdateIdentityCheck(const char *patchDir);
