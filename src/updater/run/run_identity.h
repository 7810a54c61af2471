// The identity check of a small update.
#pragma once

/// Small update: true when the patch's "unique" equals the running system's (logs why not).
bool UPDTSmallUpdateIdentityCheck();
