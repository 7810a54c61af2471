// Helpers of the fuzz targets: the invariant check, a scratch directory of the
// process and whole-file I/O.
#pragma once

#include <string>
#include <vector>

/// Aborts with the failed condition, so that libFuzzer keeps the input and prints the stack.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzz::Fail(#cond, __FILE__, __LINE__))

namespace fuzz {

[[noreturn]] void Fail(const char *what, const char *file, int line);

/// A directory of this process below $TMPDIR (or /tmp), removed when the process exits.
const std::string &ScratchDir();

/// Replaces the file's content with the bytes; aborts when it cannot.
void WriteFile(const std::string &path, const std::string &content);

/// The whole content of the file; false when it cannot be read.
bool ReadFile(const std::string &path, std::string *content);

/// The names in a directory, sorted.
std::vector<std::string> Names(const std::string &dir);

/// Removes everything inside dir, keeping dir itself.
void Empty(const std::string &dir);

}  // namespace fuzz
