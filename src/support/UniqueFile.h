// Files that belong to one run alone: created exclusively, so two runs that
// aim at the same name never share one.
#pragma once

#include <string>

// Creates a file that did not exist: `base` itself, or when that name is
// taken, base-2, base-3, ... (O_CREAT | O_EXCL, mode 0666 less the umask).
// Returns the open descriptor (close-on-exec) with its name in `created`, or
// -1 with errno set (EEXIST when a thousand names are all taken).
int CreateUniqueFile(const std::string& base, std::string& created);
