// Follows the updater's three channels: the status record in the status file,
// the sentence in the message file, and the lines appended to the update log.
// Each poll returns what changed since the last one; a path that is missing, a
// link or not a regular file, and a status file without a record, are told
// once each time they become so.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "contract/paths.h"
#include "platform/core/unique.h"
#include "record.h"

namespace updwatch {

struct Sources {
    std::string progress = UPDT_PROGRESS_FILE;
    std::string message = UPDT_MESSAGE_FILE;
    std::string log = UPDT_UPDATE_LOG;
};

struct Event {
    enum Kind { kProgress, kMessage, kLog, kNotice } kind;
    Record record;      ///< kProgress: the new record
    std::string text;   ///< kMessage: the sentence; kLog: the line without its newline; kNotice: what is wrong
};

/// What a followed path is at the moment.
enum class PathState { kUnknown, kRegular, kMissing, kLink, kOther };

/// Opens `path` for reading if it is a regular file and no symbolic link (the updater does
/// not write through links either); *state says what it is.
UniqueFd OpenFollowed(const std::string &path, PathState *state);

class Follower {
public:
    /// `tailLines`: how many of the log's last lines the first poll reports. With `onlyNew`
    /// the status and message files count only once they change after the start.
    Follower(Sources sources, int tailLines, bool onlyNew);

    /// Appends to *events what changed since the last poll, in the order: log lines, message,
    /// record, each after the notices about its file. Returns true when the status file changed (even to the same record).
    bool Poll(std::vector<Event> *events);

    /// The latest record seen; false before the first.
    bool Latest(Record *record) const;

private:
    struct FileState {
        bool exists = false;
        struct timespec mtime = {0, 0};
        std::string text;
        bool operator==(const FileState &o) const {
            return exists == o.exists && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
                   text == o.text;
        }
    };
    /// The log file being read: its descriptor (kept open so that what is written to a file
    /// renamed away is still read to its end), identity, read offset and unfinished line.
    struct LogFile {
        UniqueFd fd;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t offset = 0;
        std::string partial;
    };

    FileState ReadState(const std::string &path, PathState *state) const;
    std::string MessageOf(const std::string &path, PathState *state) const;
    void PollLog(std::vector<Event> *events);
    void ReadLogTail(std::vector<Event> *events);
    void ReadLogToEnd(bool finished, std::vector<Event> *events);
    void PollRecord(const FileState &progress, std::vector<Event> *events);
    /// Adds a notice when `path` has entered `now` (missing, a link, not a regular file).
    static void NoteState(const std::string &path, PathState now, PathState *last, std::vector<Event> *events);

    Sources sources_;
    int tailLines_;
    bool first_ = true;
    bool started_;               ///< the status file has changed since the start (or onlyNew is off)
    FileState lastProgress_;
    bool haveRecord_ = false;
    Record record_;
    std::string message_;
    LogFile log_;
    PathState progressState_ = PathState::kUnknown;
    PathState messageState_ = PathState::kUnknown;
    PathState logState_ = PathState::kUnknown;
    FileState lastBadProgress_;   ///< the status file when it last held no record
    bool badRecordTold_ = false;  ///< that text has been told
};

}  // namespace updwatch
