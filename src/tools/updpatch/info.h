// "info": what a patch folder holds, as its own files say: the keys of its
// "VERSION" and the files its "checksum.velm" lists, with sizes and checksums.
// and whether it is signed, by which key id. It checks nothing against the
// files or the signature (that is "verify").
#pragma once

#include <cstdio>
#include <string>

namespace updpatch {

/// Prints the patch's version keys and list entries to `out` (one JSON object with `json`).
/// Returns the exit status: kExitOk, or kExitBadInput when "VERSION" or "checksum.velm" cannot be
/// read or parsed.
int InfoCommand(const std::string &dir, bool json, FILE *out, FILE *err);

}  // namespace updpatch
