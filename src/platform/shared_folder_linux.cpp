/*
 * Creates folders that every user may add files to, and tells whether a file could be written.
 * Both functions look at the path with stat first, then act on what exists. Failures come back as
 * a message with the path and the errno text.
 */
#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/shared_folder.h"

namespace dorvane::platform {

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

Status create_shared_folder(const std::filesystem::path& folder) {
    // The missing folders, outermost first.
    std::vector<std::filesystem::path> missing;
    // With only /a present, /a/b/c gives /a/b, then /a/b/c. A relative path ends at the empty
    // parent, the root at being its own parent.
    for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        missing.insert(missing.begin(), p);
        if (p == p.parent_path()) break;
    }
    for (const auto& p : missing) {
        if (::mkdir(p.c_str(), 01777) != 0 && errno != EEXIST)
            return make_error("cannot create the folder " + to_utf8(p) + ": " + errno_text(errno));
        // The umask took bits away; a folder another process made meanwhile
        // is not this process's to change, and chmod then fails harmlessly.
        (void)::chmod(p.c_str(), 01777);
    }
    // EEXIST above may also mean a plain file, so the result itself is checked.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return make_error("cannot create the folder " + to_utf8(folder) + ": " + errno_text(errno));
    if (!S_ISDIR(st.st_mode))
        return make_error("cannot create the folder " + to_utf8(folder) + ": " + errno_text(ENOTDIR));
    return {};
}

Status writable(const std::filesystem::path& file) {
    struct stat st {};
    // A bare file name has an empty parent, tested as "." below.
    const std::filesystem::path target = ::stat(file.c_str(), &st) == 0 ? file : file.parent_path();
    if (::access(target.empty() ? "." : target.c_str(), W_OK) != 0)
        return make_error(to_utf8(target) + ": " + errno_text(errno));
    return {};
}

}  // namespace dorvane::platform
