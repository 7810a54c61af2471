// The newc ("070701") cpio format: the scenario archive the guest unpacks, and the
// archive of /out it writes back.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace vm {

/// Builds a newc archive, entry by entry; parent directories are added as needed.
class NewcWriter {
public:
    /// Adds a regular file (path relative, without "./").
    void File(const std::string &path, const std::string &content, mode_t mode);
    /// The archive with its trailer.
    std::string Finish();

private:
    void Directory(const std::string &path);
    void Entry(const std::string &name, mode_t mode, const std::string &data);
    std::string bytes_;
    std::map<std::string, bool> directories_;
    unsigned inode_ = 1;
};

/// The regular files of a newc archive (names without a leading "./"), or nullopt
/// when the data does not start with a newc entry or an entry runs past the end.
std::optional<std::map<std::string, std::string>> ReadNewc(const std::string &data);

}  // namespace vm
