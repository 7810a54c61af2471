#include "follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/keyvalue/keyvalue.h"

namespace updwatch {
namespace {

constexpr size_t kStatusReadMax = 256;     // a record is a few bytes; more is never needed
constexpr off_t kTailReadMax = off_t{64} * 1024;  // how far back the first poll looks for the log's last lines
constexpr size_t kMessageMax = 4096;
constexpr size_t kShownTextMax = 32;       // how much of a status file without a record a notice shows

// Reads up to `max` bytes at `offset`.
std::string ReadAt(int fd, off_t offset, size_t max) {
    std::string text(max, '\0');
    size_t got = 0;
    while (got < max) {
        ssize_t n = pread(fd, text.data() + got, max - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
}

// Appends one log event per line of `text`, which ends with a newline.
void AddLines(const std::string &text, std::vector<Event> *events) {
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        events->push_back({Event::kLog, {}, text.substr(at, nl - at)});
        at = nl + 1;
    }
}

// The start of `text` with control and non-ASCII bytes as \xNN, for a notice.
std::string Shown(const std::string &text) {
    std::string shown;
    for (size_t i = 0; i < text.size() && i < kShownTextMax; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        }
    }
    if (text.size() > kShownTextMax) shown += "...";
    return shown;
}

}  // namespace

UniqueFd OpenFollowed(const std::string &path, PathState *state) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd) {
        *state = errno == ENOENT || errno == ENOTDIR ? PathState::kMissing
                 : errno == ELOOP                    ? PathState::kLink
                                                     : PathState::kOther;
        return UniqueFd();
    }
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *state = PathState::kOther;
        return UniqueFd();
    }
    *state = PathState::kRegular;
    return fd;
}

void Follower::NoteState(const std::string &path, PathState now, PathState *last, std::vector<Event> *events) {
    if (now == *last) return;
    *last = now;
    switch (now) {
        case PathState::kMissing: events->push_back({Event::kNotice, {}, path + ": not there (yet)"}); break;
        case PathState::kLink:
            events->push_back({Event::kNotice, {}, path + ": a symbolic link; not read (the updater does not write "
                                                          "through links)"});
            break;
        case PathState::kOther: events->push_back({Event::kNotice, {}, path + ": not a readable regular file; not read"}); break;
        default: break;
    }
}

Follower::Follower(Sources sources, int tailLines, bool onlyNew)
    : sources_(std::move(sources)), tailLines_(tailLines), started_(!onlyNew) {
    if (onlyNew) {
        PathState ignored;
        lastProgress_ = ReadState(sources_.progress, &ignored);
        message_ = MessageOf(sources_.message, &ignored);
    }
}

Follower::FileState Follower::ReadState(const std::string &path, PathState *state) const {
    FileState file;
    // The updater writes under a short exclusive lock that it gives up on quickly:
    // the viewer never locks, it reads and parses again on the next poll if it caught a torn record.
    UniqueFd fd = OpenFollowed(path, state);
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return file;
    file.exists = true;
    file.mtime = st.st_mtim;
    file.text = ReadAt(fd.get(), 0, kStatusReadMax);
    return file;
}

std::string Follower::MessageOf(const std::string &path, PathState *state) const {
    UniqueFd fd = OpenFollowed(path, state);
    if (!fd) return "";
    // The key is read through the descriptor just opened and checked, never by the path again:
    // a FIFO or link put there in between is not opened.
    char self[64] = {};
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get());
    char value[kMessageMax] = {};
    if (VLIBCFileGetKeyValue(self, "extramsg", value, sizeof value, 0) < 1) return "";
    return value;
}

void Follower::ReadLogTail(std::vector<Event> *events) {
    // Only the last lines of what is already there; a tail read from the middle of
    // the file begins with a cut line.
    struct stat st;
    if (fstat(log_.fd.get(), &st) != 0) return;
    off_t from = st.st_size > kTailReadMax ? st.st_size - kTailReadMax : 0;
    std::string tail = ReadAt(log_.fd.get(), from, static_cast<size_t>(st.st_size - from));
    log_.offset = from + static_cast<off_t>(tail.size());
    size_t end = tail.rfind('\n');
    log_.partial = end == std::string::npos ? (from == 0 ? tail : "") : tail.substr(end + 1);
    if (end == std::string::npos) return;
    size_t start = from > 0 ? tail.find('\n') + 1 : 0;
    size_t cut = end + 1;
    for (int lines = 0; lines < tailLines_ && cut > start; ++lines) {
        size_t previous = cut >= 2 ? tail.rfind('\n', cut - 2) : std::string::npos;
        cut = previous == std::string::npos || previous + 1 < start ? start : previous + 1;
    }
    AddLines(tail.substr(cut, end + 1 - cut), events);
}

void Follower::ReadLogToEnd(bool finished, std::vector<Event> *events) {
    struct stat st;
    if (fstat(log_.fd.get(), &st) != 0) return;
    // A log cut short in place (truncated) is read again from its start.
    if (st.st_size < log_.offset) {
        log_.offset = 0;
        log_.partial.clear();
        events->push_back({Event::kNotice, {}, sources_.log + ": became shorter; read again from its start"});
    }
    if (st.st_size > log_.offset) {
        std::string added = ReadAt(log_.fd.get(), log_.offset, static_cast<size_t>(st.st_size - log_.offset));
        log_.offset += static_cast<off_t>(added.size());
        log_.partial += added;
    }
    size_t end = log_.partial.rfind('\n');
    if (end != std::string::npos) {
        AddLines(log_.partial.substr(0, end + 1), events);
        log_.partial.erase(0, end + 1);
    }
    // The last line of a file that is no longer the log will not be finished.
    if (finished && !log_.partial.empty()) AddLines(std::exchange(log_.partial, "") + "\n", events);
}

void Follower::PollLog(std::vector<Event> *events) {
    PathState state;
    UniqueFd fd = OpenFollowed(sources_.log, &state);
    NoteState(sources_.log, state, &logState_, events);
    struct stat st;
    bool sameFile = fd && log_.fd && fstat(fd.get(), &st) == 0 && st.st_dev == log_.dev && st.st_ino == log_.ino;
    if (log_.fd && !sameFile) {
        // The log was replaced (renamed over, or removed): what was still written to the old
        // file is read to its end, and the new one is read from its start, never from the old offset.
        ReadLogToEnd(true, events);
        log_ = LogFile();
    }
    if (fd && !log_.fd && fstat(fd.get(), &st) == 0) {
        log_.fd = std::move(fd);
        log_.dev = st.st_dev;
        log_.ino = st.st_ino;
        if (first_) {
            ReadLogTail(events);
            return;
        }
    }
    if (log_.fd) ReadLogToEnd(false, events);
}

void Follower::PollRecord(const FileState &progress, std::vector<Event> *events) {
    Record record;
    if (!progress.exists || progress.text.empty()) return;  // no run yet, or a record not yet written
    if (!UPDTStatusRecordParse(progress.text, &record)) {
        // A torn read parses on the next poll; a text that stays without a record is told once.
        if (progress == lastBadProgress_ && !badRecordTold_) {
            events->push_back({Event::kNotice, {}, sources_.progress + ": no status record in \"" +
                                                       Shown(progress.text) + "\"; waiting for one"});
            badRecordTold_ = true;
        }
        lastBadProgress_ = progress;
        return;
    }
    badRecordTold_ = false;
    lastBadProgress_ = FileState();
    if (!haveRecord_ || record.status != record_.status || record.number != record_.number)
        events->push_back({Event::kProgress, record, {}});
    haveRecord_ = true;
    record_ = record;
}

bool Follower::Poll(std::vector<Event> *events) {
    // The status file first: a record can be overwritten within a millisecond, so it is
    // read as soon as the viewer wakes, before the log.
    PathState state;
    FileState progress = ReadState(sources_.progress, &state);
    PollLog(events);
    first_ = false;
    NoteState(sources_.progress, state, &progressState_, events);
    bool changed = !(progress == lastProgress_);
    lastProgress_ = progress;
    if (!started_ && changed) started_ = true;

    std::string message = MessageOf(sources_.message, &state);
    NoteState(sources_.message, state, &messageState_, events);
    if (message != message_) {
        message_ = message;
        if (!message.empty()) events->push_back({Event::kMessage, {}, message});
    }

    if (started_) PollRecord(progress, events);
    return changed;
}

bool Follower::Latest(Record *record) const {
    if (haveRecord_) *record = record_;
    return haveRecord_;
}

}  // namespace updwatch
