#include "directory_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace quorvelin::cli {
namespace {

std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

Expected<struct stat, std::string> status_of(const std::string& path, bool follow_link) {
    struct stat status {};
    if ((follow_link ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0) {
        return Unexpected{std::string(std::strerror(errno))};
    }
    return status;
}

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

// A folder's entry and whether it may be a symbolic link: the folder says
// which entries are not (d_type), so most need no lstat of their own to tell.
struct FolderEntry {
    std::string name;
    bool maybe_link;

    friend bool operator<(const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; }
};

Expected<std::vector<FolderEntry>, std::string> sorted_entries(const std::string& folder_path) {
    DIR* folder = ::opendir(folder_path.c_str());
    if (folder == nullptr) return Unexpected{std::string(std::strerror(errno))};
    std::vector<FolderEntry> entries;
    while (const dirent* entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({std::move(name), entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN});
    }
    ::closedir(folder);
    std::sort(entries.begin(), entries.end());
    return entries;
}

// One folder the walk is inside: its entries, and the next to visit.
struct OpenFolder {
    std::string path;
    std::vector<FolderEntry> entries;
    std::size_t next = 0;
};

}  // namespace

// Depth first, as a recursive visit would go: visiting a path either yields
// entries (a file or a problem), or opens a folder, whose entries are then
// visited before the rest of the folder it lies in.
struct DirectoryWalk::State {
    State(std::vector<std::string> paths_given, WalkOptions options_given)
        : paths(std::move(paths_given)), options(std::move(options_given)) {}

    std::vector<std::string> paths;
    WalkOptions options;
    std::size_t next_path = 0;
    std::vector<OpenFolder> folders;  // the innermost last
    std::deque<WalkEntry> ready;
    std::set<std::pair<dev_t, ino_t>> folders_seen;

    void visit(const std::string& path, bool named_on_command_line, bool maybe_link = true) {
        if (!named_on_command_line && !options.follow_links && maybe_link) {
            const auto link = status_of(path, false);
            if (!link) return problem(path, link.error());
            if (S_ISLNK(link->st_mode)) return;  // links inside folders are followed only with -L
        }
        const auto status = status_of(path, true);
        if (!status) return problem(path, status.error());
        const bool folder = S_ISDIR(status->st_mode);
        if (!named_on_command_line && S_ISREG(status->st_mode) && excluded(*status)) return;
        if (S_ISREG(status->st_mode) || (named_on_command_line && !folder)) {
            std::optional<std::uint64_t> size;
            if (S_ISREG(status->st_mode)) size = static_cast<std::uint64_t>(status->st_size);
            ready.emplace_back(InputFile{path, named_on_command_line, size});
            return;
        }
        if (!folder) {
            const std::string kind = kind_of(status->st_mode);
            return problem(path, kind + ", skipped (only regular files are read inside folders)", true);
        }
        if (!options.recursive) return problem(path, "is a directory (use -r to hash the files in it)");
        if (!folders_seen.insert({status->st_dev, status->st_ino}).second) return;  // a link loop
        auto entries = sorted_entries(path);
        if (!entries) return problem(path, entries.error());
        folders.push_back({path, std::move(entries).value()});
    }

    void problem(const std::string& path, std::string reason, bool skipped = false) {
        ready.emplace_back(Unexpected{Problem{path, std::move(reason), skipped}});
    }

    bool excluded(const struct stat& status) const {
        const FileId id{status.st_dev, status.st_ino};
        return std::find(options.excluded.begin(), options.excluded.end(), id) != options.excluded.end();
    }

    // One step of the walk: false once there is nothing left to visit.
    bool step() {
        if (!folders.empty()) {
            OpenFolder& folder = folders.back();
            if (folder.next == folder.entries.size()) {
                folders.pop_back();
                return true;
            }
            const FolderEntry& entry = folder.entries[folder.next++];
            visit(join(folder.path, entry.name), false, entry.maybe_link);
            return true;
        }
        if (next_path == paths.size()) return false;
        const std::string& path = paths[next_path++];
        if (path == "-") {
            ready.emplace_back(InputFile{path, true});
        } else {
            visit(path, true);
        }
        return true;
    }
};

DirectoryWalk::DirectoryWalk(std::vector<std::string> paths, WalkOptions options)
    : state_(std::make_unique<State>(std::move(paths), std::move(options))) {}

DirectoryWalk::~DirectoryWalk() = default;

std::optional<WalkEntry> DirectoryWalk::next() {
    while (state_->ready.empty()) {
        if (!state_->step()) return std::nullopt;
    }
    WalkEntry entry = std::move(state_->ready.front());
    state_->ready.pop_front();
    return entry;
}

}  // namespace quorvelin::cli
