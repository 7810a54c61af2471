// The message file "/tmp/update.message": the sentence the user interface
// shows after a refused update, under the key "extramsg".
#pragma once

/// Stores message under "extramsg" in "/tmp/update.message"; logs a failed write.
void UPDTSetExtraMessage(const char *message);
