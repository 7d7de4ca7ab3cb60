#include "directory_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

class Walker {
public:
    Walker(const WalkOptions& options, std::vector<WalkEntry>& entries) : options_(options), entries_(entries) {}

    void visit(const std::string& path, bool named_on_command_line, bool maybe_link = true) {
        if (!named_on_command_line && !options_.follow_links && maybe_link) {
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
            entries_.emplace_back(InputFile{path, named_on_command_line, size});
            return;
        }
        if (!folder) {
            const std::string kind = kind_of(status->st_mode);
            return problem(path, kind + ", skipped (only regular files are read inside folders)", true);
        }
        if (!options_.recursive) return problem(path, "is a directory (use -r to hash the files in it)");
        if (!folders_seen_.insert({status->st_dev, status->st_ino}).second) return;  // a link loop
        const auto entries = sorted_entries(path);
        if (!entries) return problem(path, entries.error());
        for (const auto& entry : *entries) visit(join(path, entry.name), false, entry.maybe_link);
    }

private:
    void problem(const std::string& path, std::string reason, bool skipped = false) {
        entries_.emplace_back(Unexpected{Problem{path, std::move(reason), skipped}});
    }

    bool excluded(const struct stat& status) const {
        const FileId id{status.st_dev, status.st_ino};
        return std::find(options_.excluded.begin(), options_.excluded.end(), id) != options_.excluded.end();
    }

    const WalkOptions& options_;
    std::vector<WalkEntry>& entries_;
    std::set<std::pair<dev_t, ino_t>> folders_seen_;
};

}  // namespace

std::vector<WalkEntry> expand_paths(const std::vector<std::string>& paths, const WalkOptions& options) {
    std::vector<WalkEntry> entries;
    Walker walker(options, entries);
    for (const auto& path : paths) {
        if (path == "-") {
            entries.emplace_back(InputFile{path, true});
        } else {
            walker.visit(path, true);
        }
    }
    return entries;
}

}  // namespace quorvelin::cli
