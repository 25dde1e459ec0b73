// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "stream/error.hpp"

namespace ombrafell_stream::files {

// Reads the whole file. A failure is the system's error (its cause is kept, so callers
// can tell a missing file with `is(std::errc::no_such_file_or_directory)`).
Result<std::string> read_all(const std::filesystem::path& path);

// Creates the folder and every missing parent; the system's error on failure.
Status create_folders(const std::filesystem::path& folder);

// Replaces the file with `bytes` so that a crash or a full disk never leaves a half-written
// file: the bytes go to a temporary file in the same folder, created with `mode`, which is
// flushed to disk and then renamed over the target.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace ombrafell_stream::files
