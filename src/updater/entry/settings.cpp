/*
 * Holds one zero-initialised settings record behind read-only and writable accessors.
 */
#include "updater/entry/settings.h"

namespace {
UPDT_SETTINGS gSettings;
}

const UPDT_SETTINGS &UPDTSettings() { return gSettings; }
UPDT_SETTINGS &UPDTSettingsMutable() { return gSettings; }
