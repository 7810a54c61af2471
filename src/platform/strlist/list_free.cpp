/*
 * Releases a list's whole block, strings included, with one free.
 */
#include <cstdlib>

#include "platform/strlist/strlist.h"

namespace {
[[maybe_unused]] constexpr const char kModule[] = "list_free.c";
}  // namespace

void VLIBCListFree(VLIBC_STR_LIST *list) { free(list); }
