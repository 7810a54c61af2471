// Key-value configuration files ("key=value" lines), string trimming and
// neighbouring file operations. Failures record the library error state.
#pragma once

/// Reads the first value of `key` into value (size bytes). Returns the value's
/// length plus one, 0 when the key has no value (VLIBC_ERR_KEY_NOT_FOUND), -1 on error.
/// A NULL value with size 0 asks for the length only.
int VLIBCFileGetKeyValue(const char *path, const char *key, char *value, int size, int flags);

/// Replaces (or appends) the line of `key` through a synced temporary file and
/// rename; lineFormat takes key and value (NULL: "%s=%s\n"). Returns 1 or -1.
int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *lineFormat);

/// 1 when the key's value equals `expected` ignoring ASCII case, 0 when it differs
/// or on error, `resultWhenAbsent` when the key has no value.
int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int resultWhenAbsent);

/// 1 when the trimmed key of `line` equals key, else 0. Cuts `line` at its first '='.
int VLIBCFileLineKeyMatch(char *line, const char *key);

/// True when stat succeeds and the path (links followed) is a regular file.
bool VLIBCFileIsRegular(const char *path);

/// 0 when the path is a regular file (left untouched) or was created empty, else -1.
int VLIBCFileTouch(const char *path);

/// Appends text and a newline to the file, flushed and synced. 0 or -1.
int VLIBCErrorLogSet(const char *path, const char *text);

/// Trims blanks at both ends, then one pair of enclosing double quotes.
/// dst NULL or equal to src trims in place. Returns the result's length or -1.
int VLIBCStrTrimSpace(char *src, char *dst);

/// strsep that skips empty tokens; NULL when nothing but empty tokens remain.
char *VLIBCStrSep(char **cursor, const char *delims);
