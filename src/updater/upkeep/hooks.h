// Version hooks: small pieces of work compiled into the program, tied to a
// build number and run one by one in child processes before ("pre") and
// after ("post") the upgrade flow.
#pragma once

#include <cstdint>

#include "contract/exitcodes.h"

/// One row of a hook table; a table ends with a row whose action is NULL.
struct HOOK_ACTION {
    uint32_t version;  ///< build the hook is for (applies to builds <= version); 0: every build
    int32_t (*action)();  ///< the work: 0 success, anything else an error code
    int32_t type;      ///< 2: hard (a failing pre-hook stops the upgrade); other: failure only logged
};

/// Hook type whose failure interrupts the upgrade flow (pre-hooks only).
constexpr int32_t HOOK_TYPE_HARD = 2;

/// The shipped pre-hooks and post-hooks, each closed by an all-zero row.
extern const HOOK_ACTION gPreHookActions[];
extern const HOOK_ACTION gPostHookActions[];

/// The running system's build number: "buildnumber" of "/etc.defaults/VERSION"
/// as a decimal number; 0 when unreadable, absent or without leading digits.
uint32_t UPDTHookBuildNumber();

/// The two kinds of hooks, by the numbers UPDTHookExecute takes ("-k post" and "-k pre").
enum UPDT_HOOK_KIND : int {
    UPDT_HOOK_POST = 0,
    UPDT_HOOK_PRE = 1,
};

/// What a walk over a hook table came to.
struct UPDT_HOOK_WALK {
    bool interrupted = false;  ///< a hard pre-hook failed: the upgrade flow must not go on
    int result = 0;            ///< that hook's result (UPDTHookActionRun's); 0 otherwise
};

/// Walks `table` for build `build`: pre-hooks stop at the first failing hard hook
/// (interrupted, with its result); post-hooks log their failures and never interrupt.
UPDT_HOOK_WALK UPDTHookTableWalk(const HOOK_ACTION *table, UPDT_HOOK_KIND kind, uint32_t build);

/// Runs entry when it applies to build: 0 skipped or succeeded, the action's
/// result when it failed, -1 when entry is NULL.
int UPDTHookActionRun(const HOOK_ACTION *entry, uint32_t build);

/// Runs action in a child process: the child's exit-status byte, or -1 when no
/// child could be started, a signal ended it, or it could not be waited for.
int UPDTHookActionFork(int32_t (*action)());

/// "-k": kind 1 runs the pre-hooks, any other the post-hooks. 0, or the result of
/// the hard pre-hook that failed.
int UPDTHookExecute(int kind);

/// The exit code of "-k" for UPDTHookExecute's result: Success for 0, Failed (255) for a
/// failing hard pre-hook, whose own result is logged.
UPDT_EXIT UPDTHookExit(int result);
