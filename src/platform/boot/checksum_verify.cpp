#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/boot/checksum.h"
#include "platform/boot/checksum_list.h"
#include "platform/core/error.h"
#include "platform/core/format.h"
#include "platform/core/pathjoin.h"
#include "platform/core/unique.h"
#include "platform/fs/scratchdir.h"
#include "platform/proc/proc.h"

namespace {
constexpr const char kModule[] = "checksum_verify.c";

int Fail(int code, int line) {
    VLIBCErrorRecord(static_cast<uint32_t>(code), kModule, line);
    return code;
}
#define FAIL(code) Fail((code), __LINE__)

// Opens a list or scratch file for reading: not through a link, and only an ordinary
// file, so that a FIFO in its place cannot block the reader.
UniqueFile OpenRegularForReading(const char *path) {
    UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFile();
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFile();
    UniqueFile file(fdopen(fd.get(), "r"));
    if (file) (void)fd.release();
    return file;
}

// A stream from VLIBCPopen, closed and reaped once.
class ToolStream {
public:
    explicit ToolStream(FILE *stream) : stream_(stream) {}
    ~ToolStream() { Close(); }
    ToolStream(const ToolStream &) = delete;
    ToolStream &operator=(const ToolStream &) = delete;
    FILE *get() const { return stream_; }
    int Close() {
        if (!stream_) return -1;
        ErrnoKeeper keep;
        return VLIBCPclose(std::exchange(stream_, nullptr));
    }

private:
    FILE *stream_;
};

// Copies all of the tool's output for path into out. 0, 0x0B00 or 0x8100.
int CopyToolOutput(const char *path, FILE *out) {
    ToolStream tool(VLIBCPopen(VELM_CHECKSUM_TOOL, "re", "-o", "3", path, static_cast<char *>(nullptr)));
    if (!tool.get()) return FAIL(VELM_CKSUM_ERR_TOOL);
    bool shortCopy = false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tool.get())) > 0) {
        if (!shortCopy && fwrite(buf, 1, n, out) != n) shortCopy = true;
    }
    if (tool.Close() != 0) return FAIL(VELM_CKSUM_ERR_TOOL);
    if (shortCopy) return FAIL(VELM_CKSUM_ERR_COPY);
    return 0;
}

// Rewrites the scratch file with the tool's output for the file (or its stand-in for
// FIFOs, devices and links, which the tool is never run on).
int WriteScratch(const char *path, const struct stat &st) {
    char scratch[256];
    if (!VELMScratchPath(VELM_CHECKSUM_SCRATCH, scratch)) return FAIL(VELM_CKSUM_ERR_TOOL);
    UniqueFd fd(open(scratch, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return FAIL(VELM_CKSUM_ERR_TOOL);
    UniqueFile out(fdopen(fd.get(), "w"));
    if (!out) return FAIL(VELM_CKSUM_ERR_TOOL);
    (void)fd.release();
    int rc = 0;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        if (fputs("0 0\n", out.get()) < 0) rc = FAIL(VELM_CKSUM_ERR_TOOL);
    } else if (S_ISLNK(st.st_mode)) {
        if (fprintf(out.get(), "0 %ld\n", static_cast<long>(st.st_size)) < 0) rc = FAIL(VELM_CKSUM_ERR_TOOL);
    } else {
        rc = CopyToolOutput(path, out.get());
    }
    if (fclose(out.release()) != 0 && rc == 0) rc = FAIL(VELM_CKSUM_ERR_TOOL);
    return rc;
}

// Verifies one file line of the list in dir.
int CheckFileLine(const char *dir, const checksum_list::FileLine &line, const checksum_list::ToolStage &tool) {
    char path[256];
    // A cut path would name another file: such a line cannot be checked.
    if (!PathJoin(path, dir, line.name)) return FAIL(VELM_CKSUM_ERR_STAT);
    struct stat st;
    if (lstat(path, &st) != 0) return FAIL(VELM_CKSUM_ERR_STAT);
    if (int rc = tool.run(path, st)) return rc;
    long position = line.positionKeyNumber, value = 0, size = 0;
    if (int rc = VELMChecksumSample(path, &position, &value, &size)) return rc;
    if (value != line.valueNumber || size != line.sizeNumber) return FAIL(VELM_CKSUM_ERR_MISMATCH);
    return tool.compare(line.checksum, line.size);
}

// Reads the next piece of the list: through a newline, at most 511 characters.
bool ReadPiece(FILE *list, std::string &piece, bool *failed) {
    piece.clear();
    int c;
    while (piece.size() < checksum_list::kPieceMax && (c = getc_unlocked(list)) != EOF) {
        piece.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    if (ferror(list)) *failed = true;
    return !piece.empty();
}
}  // namespace

namespace checksum_list {

int VerifyDirectory(const char *dir, const ToolStage &tool) {
    if (!dir || !*dir) return FAIL(VELM_CKSUM_ERR_NO_DIR);
    char listPath[256];
    if (!PathJoin(listPath, dir, VELM_CHECKSUM_LIST)) return FAIL(VELM_CKSUM_ERR_OPEN);
    UniqueFile list = OpenRegularForReading(listPath);
    if (!list) return FAIL(VELM_CKSUM_ERR_OPEN);
    int rc = Walk([&](std::string &piece, bool *failed) { return ReadPiece(list.get(), piece, failed); },
                  [&](const FileLine &line) { return CheckFileLine(dir, line, tool); });
    if (rc == VELM_CKSUM_ERR_MISMATCH) FAIL(rc);
    return rc;
}

}  // namespace checksum_list

int VELMChecksumVerify(const char *dir) {
    ScratchScope scratch;
    return checksum_list::VerifyDirectory(dir, {WriteScratch, VELMChecksumCompareTool});
}
