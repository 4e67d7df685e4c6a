// The rules every member of a cache archive must pass before it is written:
// a name inside the destination, no path through a link, links and hard links
// that stay inside (also through links earlier members made), no devices,
// FIFOs or sockets. One walk in archive order decides for the survey and for
// the unpacking, so both passes agree.
//
// Pure C++ (no Python).
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "plexa/archive_reader.hpp"
#include "plexa/path_nodes.hpp"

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
// links (and where they lead), which are regular files, and which paths a
// link's target went through. A path a link target went through must keep
// its meaning, or a link that was inside when it was checked could lead out
// later (a link "s" -> "d1/d2" and a link "a" -> "s/../.." stay inside only
// while "s" stays a link). Paths are nodes of a tree (a node per element), so
// what a member costs here grows with its own path's length, not its square.
class Tree {
   public:
    using Id = PathNodes::Id;

    // Resolve `rel` from the folder `base`. False when it leads out of the
    // destination. With `follow_last` a link in the last element is followed.
    bool resolve(Id base, const std::string &rel, bool follow_last, Id &out);

    // Does the way to the folder `parts[0..n)` pass through a link of this archive?
    bool through_link(const Path &parts, std::size_t n) const;

    // May a member of this kind be put at `parts`? Null when it may, else why not.
    const char *conflict(const Path &parts, bool is_link) const;

    // The node of `parts[0..n)`, made when missing, and the path of a node.
    Id node(const Path &parts, std::size_t n) { return nodes_.make(parts, n); }
    Path path(Id node) const { return nodes_.path(node); }

    // Notes what a member put at `parts` (`key`: the same, joined).
    void put_link(const Path &parts, const std::string &key, Id target);
    void put_regular(const Path &parts, const std::string &key);
    void put_folder(const Path &parts, const std::string &key);
    bool is_regular(const std::string &key) const { return regular_.count(key) > 0; }

   private:
    enum : std::uint8_t { LINK = 1, USED = 2, USED_AS_LINK = 4 };
    struct Mark {
        Id target = PathNodes::NONE;  // where a link leads
        std::uint8_t flags = 0;
    };

    // The node of `parts` if there is one, NONE otherwise.
    Id find(const Path &parts) const;
    // Notes that a link target went through `node`.
    void use(Id node);
    // `node` is no link any more.
    void unlink(Id node);

    PathNodes nodes_;
    NodeData<Mark> marks_;
    std::size_t links_ = 0;  // nodes that are links now
    bool used_ = false;      // some node was gone through
    std::set<std::string> regular_;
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
