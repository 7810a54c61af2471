// Follows the updater's three channels by polling: the status record in the
// status file, the sentence in the message file, and the lines appended to the
// update log. Each poll returns what changed since the last one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "record.h"

namespace updwatch {

struct Sources {
    std::string progress = "/tmp/update.progress";
    std::string message = "/tmp/update.message";
    std::string log = "/var/log/velmupdate.log";
};

struct Event {
    enum Kind { kProgress, kMessage, kLog } kind;
    Record record;      ///< kProgress: the new record
    std::string text;   ///< kMessage: the sentence; kLog: the line without its newline
};

class Follower {
public:
    /// `tailLines`: how many of the log's last lines the first poll reports. With `onlyNew`
    /// the status and message files count only once they change after the start.
    Follower(Sources sources, int tailLines, bool onlyNew);

    /// Appends to *events what changed since the last poll, in the order: log lines,
    /// message, record. Returns true when the status file changed (even to the same record).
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
    static FileState ReadState(const std::string &path);
    std::string MessageOf(const std::string &path) const;
    void PollLog(std::vector<Event> *events);

    Sources sources_;
    int tailLines_;
    bool first_ = true;
    bool started_;               ///< the status file has changed since the start (or onlyNew is off)
    FileState initialProgress_;
    FileState lastProgress_;
    bool haveRecord_ = false;
    Record record_;
    std::string message_;
    off_t logOffset_ = 0;
    std::string logPartial_;
};

}  // namespace updwatch
