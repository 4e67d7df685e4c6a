// The rules every member of a cache archive must pass before it is written:
// a name inside the destination, no path through a link, links and hard links
// that stay inside (also through links earlier members made), no devices,
// FIFOs or sockets. One walk in archive order decides for the survey and for
// the unpacking, so both passes agree.
//
// Pure C++ (no Python).
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plexa/archive_reader.hpp"

struct archive_entry;

namespace plexa {
namespace unpacking {

using Kind = ArchiveReadError::Kind;
using Path = std::vector<std::string>;

constexpr unsigned PERM_MASK = 0777;  // no set-uid, set-gid or sticky bit

// A member name quoted for a message (long names shortened).
std::string in_quotes(const std::string &name);

// Throws the refusal of the member `name`, saying why.
[[noreturn]] void refuse(const std::string &name, const std::string &why);

// A member's name as tar readers give it: a folder's trailing "/" removed.
std::string name_of(const char *raw);

// The path elements of `name`: empty and "." elements dropped, ".." kept.
Path split(const std::string &name);

// The first `count` elements of `parts` (all of them), joined by "/".
std::string join(const Path &parts, std::size_t count);
std::string join(const Path &parts);

// What this archive has put into the destination so far, by physical path
// (relative to the destination, no link inside): which paths are symbolic
// links (and where they lead), which are regular files, which folders are
// known to be reached without a link, and which paths a link's target went
// through. A path a link target went through must keep its meaning, or a link
// that was inside when it was checked could lead out later (a link "s" ->
// "d1/d2" and a link "a" -> "s/../.." stay inside only while "s" stays a link).
class Tree {
   public:
    // Resolve `rel` from the directory `base`. False when it leads out of the
    // destination. With `follow_last` a link in the last element is followed.
    bool resolve(Path base, const std::string &rel, bool follow_last, Path &out);

    // Does the way to the folder `parts[0..n)` pass through a link of this archive?
    bool through_link(const Path &parts, std::size_t n);

    // May a member of this kind be put at `key`? Null when it may, else why not.
    const char *conflict(const std::string &key, bool is_link) const;

    void put_link(const std::string &key, Path target);
    void put_regular(const std::string &key);
    void put_folder(const std::string &key);
    bool is_regular(const std::string &key) const { return regular_.count(key) > 0; }

   private:
    // `key` is no folder any more: neither it nor what lay below it is known.
    void forget_folder(const std::string &key);

    std::map<std::string, Path> links_;
    std::set<std::string> regular_;
    std::set<std::string> clean_;
    std::map<std::string, bool> used_;  // path -> it was a link when used
};

enum class MemberKind { Entry, Regular, Directory, Link, Hardlink };

// One member, checked.
struct Plan {
    MemberKind kind = MemberKind::Regular;
    std::string name;   // as in the archive (for messages)
    Path parts;         // its path below the destination
    std::string key;    // the same, joined
    Path hardlink;      // a hard link's target, below the destination
};

// The rules every member must pass, in archive order. `skip` is the root
// member that is not unpacked (the entry), `root` the absolute path of the
// folder the members will finally live in (absolute link targets must lie
// inside it).
class Rules {
   public:
    Rules(std::string skip, std::string root);

    // Checks the member whose header `entry` is and notes what it puts down;
    // throws ArchiveReadError(Refused) naming the member when it may not be
    // unpacked.
    Plan check(archive_entry *entry);

   private:
    std::string skip_;
    std::string root_;
    bool skipped_ = false;
    Tree tree_;
};

}  // namespace unpacking
}  // namespace plexa
