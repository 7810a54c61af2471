// The demo: an installed system, a generated patch, the updater's modes.
#pragma once

namespace appliance {

/// Runs the demo and prints what happens; 0 when every step could be run.
int RunDemo();

}  // namespace appliance
