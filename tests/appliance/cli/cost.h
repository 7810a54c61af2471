// The benchmark of the updater's own cost (scripts/bench): full runs and short
// modes in the appliance, each beside its floor.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace appliance {

/// Runs every row (or the rows numbered in `only`, from 0) `runs` times and prints the
/// table (markdown); 0 when every row ran. The xz data of the root images is kept in `cacheDir`.
int RunCostBench(int runs, const std::string &cacheDir, const std::vector<size_t> &only);

/// Runs row `rowIndex` once under "strace -c" (the updater's own system calls) and prints the summary.
int RunCostProfile(size_t rowIndex, const std::string &cacheDir);

}  // namespace appliance
