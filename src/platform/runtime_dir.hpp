#pragma once

// The per-user folder that holds the local sockets and the instance lock. It is derived
// from the uid alone: the relay programs are started by browsers and assistants with
// almost no environment, and every program of the user must arrive at the same folder.

#include <sys/types.h>

#include <filesystem>

#include "core/result.hpp"

namespace nt::platform {

// Where the two candidate folders live; the real roots unless a test moves them.
struct RuntimeFolderInputs {
    uid_t uid = 0;
    std::filesystem::path run_user_root = "/run/user";
    std::filesystem::path tmp_root = "/tmp";
};

// <run_user_root>/<uid>/noraltac when <run_user_root>/<uid> is a folder of the user with
// mode 0700, else <tmp_root>/noraltac-<uid>. The folder is created 0700 when missing and,
// found or made, must be a real folder (not a link) owned by the user with no access for
// group or others; anything else is refused, as another user could then reach or replace
// the sockets.
TextResult<std::filesystem::path> runtime_folder(const RuntimeFolderInputs& inputs);

// The same for the effective uid of this process.
TextResult<std::filesystem::path> runtime_folder();

// Refuses a folder that is missing, a link or another kind of file, owned by another uid,
// or open to group or others.
TextResult<void> check_private_folder(const std::filesystem::path& folder, uid_t uid);

}  // namespace nt::platform
