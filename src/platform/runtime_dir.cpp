#include "platform/runtime_dir.hpp"
#include "core/result.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace nt::platform {

namespace {

std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// /run/user/<uid> is made by the login manager; it only counts when it is the user's own
// private folder, as it is on a systemd login.
bool usable_run_user_folder(const std::filesystem::path& folder, uid_t uid) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0777) == 0700;
}

TextResult<std::filesystem::path> make_private_folder(const std::filesystem::path& folder,
                                                      uid_t uid) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return text_error("cannot create the runtime folder " + folder.string() + ": " +
                          std::strerror(errno));
    // Found or made, it is checked: someone else may have made it first.
    NT_TRY(check_private_folder(folder, uid));
    return folder;
}

}  // namespace

TextResult<void> check_private_folder(const std::filesystem::path& folder, uid_t uid) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0)
        return text_error("cannot read the runtime folder " + folder.string() + ": " +
                          std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return text_error("the runtime folder " + folder.string() +
                          " is not a real folder (a link or another kind of file)");
    if (st.st_uid != uid)
        return text_error("the runtime folder " + folder.string() + " belongs to uid " +
                          std::to_string(st.st_uid) + ", not to uid " + std::to_string(uid));
    if ((st.st_mode & 077) != 0)
        return text_error("the runtime folder " + folder.string() +
                          " is open to other users (mode " + mode_text(st.st_mode) + ")");
    return {};
}

TextResult<std::filesystem::path> runtime_folder(const RuntimeFolderInputs& in) {
    const std::string uid = std::to_string(in.uid);
    const auto run_user = in.run_user_root / uid;
    if (usable_run_user_folder(run_user, in.uid))
        return make_private_folder(run_user / "noraltac", in.uid);
    return make_private_folder(in.tmp_root / ("noraltac-" + uid), in.uid);
}

TextResult<std::filesystem::path> runtime_folder() {
    RuntimeFolderInputs in;
    in.uid = ::geteuid();
    return runtime_folder(in);
}

}  // namespace nt::platform
