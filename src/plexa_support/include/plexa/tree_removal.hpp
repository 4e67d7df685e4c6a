// Deleting a folder with everything below it, however deep.
#pragma once

#include <string>

namespace plexa {

// Deletes the folder at `path` (file-system bytes) with everything below it,
// going on past entries that cannot be deleted (they stay, with the folders
// that lead to them). Links are removed, never followed; anything but a real
// folder at `path` itself (a file, a link) is left alone. The walk keeps no
// call frame and at most two open descriptors whatever the depth, so a tree
// deeper than the open-files limit goes too. No error is reported.
//
// Pure C++: callers may run it with the GIL released.
void remove_tree(const std::string &path) noexcept;

}  // namespace plexa
