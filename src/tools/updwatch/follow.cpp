#include "follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/keyvalue/keyvalue.h"
#include "platform/core/unique.h"

namespace updwatch {
namespace {

constexpr size_t kStatusReadMax = 256;     // a record is a few bytes; more is never needed
constexpr off_t kTailReadMax = off_t{64} * 1024;  // how far back the first poll looks for the log's last lines
constexpr size_t kMessageMax = 4096;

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

}  // namespace

Follower::Follower(Sources sources, int tailLines, bool onlyNew)
    : sources_(std::move(sources)), tailLines_(tailLines), started_(!onlyNew) {
    if (onlyNew) {
        initialProgress_ = ReadState(sources_.progress);
        lastProgress_ = initialProgress_;
        message_ = MessageOf(sources_.message);
    }
}

Follower::FileState Follower::ReadState(const std::string &path) {
    FileState state;
    // The updater writes under a short exclusive lock that it gives up on quickly:
    // the viewer never locks, it reads and parses again on the next poll if it caught a torn record.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return state;
    state.exists = true;
    state.mtime = st.st_mtim;
    state.text = ReadAt(fd.get(), 0, kStatusReadMax);
    return state;
}

std::string Follower::MessageOf(const std::string &path) const {
    if (!VLIBCFileIsRegular(path.c_str())) return "";
    char value[kMessageMax] = {};
    if (VLIBCFileGetKeyValue(path.c_str(), "extramsg", value, sizeof value, 0) < 1) return "";
    return value;
}

namespace {

// Appends one log event per line of `text`, which ends with a newline.
void AddLines(const std::string &text, std::vector<Event> *events) {
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        events->push_back({Event::kLog, {}, text.substr(at, nl - at)});
        at = nl + 1;
    }
}

}  // namespace

void Follower::PollLog(std::vector<Event> *events) {
    UniqueFd fd(open(sources_.log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (first_) {
        // Only the last lines of what is already there; a tail read from the middle of
        // the file begins with a cut line.
        off_t from = st.st_size > kTailReadMax ? st.st_size - kTailReadMax : 0;
        std::string tail = ReadAt(fd.get(), from, static_cast<size_t>(st.st_size - from));
        logOffset_ = from + static_cast<off_t>(tail.size());
        size_t end = tail.rfind('\n');
        logPartial_ = end == std::string::npos ? (from == 0 ? tail : "") : tail.substr(end + 1);
        if (end == std::string::npos) return;
        size_t start = from > 0 ? tail.find('\n') + 1 : 0;
        size_t cut = end + 1;
        for (int lines = 0; lines < tailLines_ && cut > start; ++lines) {
            size_t previous = cut >= 2 ? tail.rfind('\n', cut - 2) : std::string::npos;
            cut = previous == std::string::npos || previous + 1 < start ? start : previous + 1;
        }
        AddLines(tail.substr(cut, end + 1 - cut), events);
        return;
    }
    // A log that became shorter was replaced: follow it from its start.
    if (st.st_size < logOffset_) {
        logOffset_ = 0;
        logPartial_.clear();
    }
    if (st.st_size == logOffset_) return;
    std::string added = ReadAt(fd.get(), logOffset_, static_cast<size_t>(st.st_size - logOffset_));
    logOffset_ += static_cast<off_t>(added.size());
    logPartial_ += added;
    size_t end = logPartial_.rfind('\n');
    if (end == std::string::npos) return;
    AddLines(logPartial_.substr(0, end + 1), events);
    logPartial_.erase(0, end + 1);
}

bool Follower::Poll(std::vector<Event> *events) {
    PollLog(events);
    first_ = false;

    FileState progress = ReadState(sources_.progress);
    bool changed = !(progress == lastProgress_);
    lastProgress_ = progress;
    if (!started_ && changed) started_ = true;

    std::string message = MessageOf(sources_.message);
    if (message != message_) {
        message_ = message;
        if (!message.empty()) events->push_back({Event::kMessage, {}, message});
    }

    if (!started_) return false;
    Record record;
    if (progress.exists && ParseRecord(progress.text, &record)) {
        if (!haveRecord_ || record.status != record_.status || record.number != record_.number)
            events->push_back({Event::kProgress, record, {}});
        haveRecord_ = true;
        record_ = record;
    }
    return changed;
}

bool Follower::Latest(Record *record) const {
    if (haveRecord_) *record = record_;
    return haveRecord_;
}

}  // namespace updwatch
