// The identity check: the patch's "unique" value against the running system's.
#pragma once

/// Small update: true when the "unique" of patchDir's "VERSION" equals the
/// running system's (logs why not).
bool UPDTSmallUpdateIdentityCheck(const char *patchDir);
/// True when the first 128 characters of the two "unique" values are equal; logs both when not.
bool UPDTUniqueMatches(const char *systemUnique, const char *patchUnique);
