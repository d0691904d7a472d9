#pragma once

// restore_archive: a library brought back from an archive in a storage bucket.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backup/bucket_places.hpp"
#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/managed_states.hpp"

namespace nt::commands {

// Downloads the archive into a restore folder of its own under "archive-staging", opens it
// when it is sealed (the key file from the bucket, the passphrase), unpacks and checks it,
// replaces the library with its library file and puts back its feed cache and offline
// copies. The restore folder is gone when the answer is given, whatever the answer.
boost::asio::awaitable<shell::CommandResult<shell::JsonText>> restore_archive(
    shell::AppHandle app, std::shared_ptr<shell::Library> library,
    std::shared_ptr<shell::BackupFolderState> state, backup::BucketRef bucket, std::string key,
    std::optional<std::string> passphrase);

}  // namespace nt::commands
