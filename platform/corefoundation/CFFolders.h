// The user's folders.
//
// The home folder comes from the password database (not from $HOME). The
// temporary folder is the user's own: "kt6581-<uid>" in $TMPDIR (when it is
// an absolute path) or in /tmp, created with mode 0700 and checked, without
// following links, to be a folder owned by the user that no one else can
// enter. When that name is taken by something else (a link, a file, another
// user's folder), a fresh private folder "kt6581-<uid>-XXXXXX" beside it is
// made instead and kept for the life of the process. Never the shared /tmp
// itself. Thread-safe.
#pragma once

#include <optional>
#include <string>

// The home folder; nullopt when the password database has no usable entry.
std::optional<std::string> CFCopyHomeDirectoryPath();
// The same; "" when there is none.
std::string NSHomeDirectory();

// The temporary folder, without a trailing slash; nullopt, with a log line,
// when no private folder can be made.
std::optional<std::string> CFCopyTemporaryDirectoryPath();
// The same with a trailing "/"; "" when there is none (check before forming
// a path from it).
std::string NSTemporaryDirectory();
