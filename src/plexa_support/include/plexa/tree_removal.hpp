// Deleting a folder with everything below it, however deep.
#pragma once

#include <string>

namespace plexa {

// Deletes the folder at `path` (file-system bytes) with everything below it,
// going on past entries that cannot be deleted (they stay, with the folders
// that lead to them). A folder of the tree that refuses its owner listing,
// searching or deleting in it (modes such as 0555, 0500 or 0000, as an
// archive's members may set them) is given rwx for its owner first, as its
// owner may; a folder of another owner stays as it is. A folder that its
// owner cannot even read (0000) gets them without following a link: through
// its own /proc/self/fd name, else (no usable /proc) through fchmodat2 on the
// folder itself, else by its name in its parent, when no other user may change
// that parent (write rights for group and others are taken from a parent of
// the tree first). Read-only files need
// nothing: their folder's rights decide. Links are removed, never followed;
// anything but a real folder at `path` itself (a file, a link) is left alone,
// and no folder outside the tree, `path`'s parent included, is changed. The
// walk keeps no call frame and at most three open descriptors whatever the
// depth, so a tree deeper than the open-files limit goes too. No error is
// reported.
//
// Pure C++: callers may run it with the GIL released.
void remove_tree(const std::string &path) noexcept;

}  // namespace plexa
