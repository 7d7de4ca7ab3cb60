#include "serve/journal_lock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "io/system_io.hpp"

namespace quorvelin::serve {

Expected<JournalLock, std::string> JournalLock::take(const std::string& path) {
    // Taken before the journal is read: a second server must not cut off
    // what it takes for a torn last entry while the first is writing it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Unexpected{system_reason("cannot open")};
    // flock, not fcntl: a record lock would be dropped when any descriptor
    // of the file in this process is closed, the journal's own among them.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return Unexpected{
                std::string("in use by another server (two servers on one journal would overwrite "
                            "each other's additions)")};
        }
        return Unexpected{"cannot lock: " + reason_of(error)};
    }
    return JournalLock(fd);
}

JournalLock::~JournalLock() {
    if (fd_ >= 0) ::close(fd_);
}

JournalLock::JournalLock(JournalLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

}  // namespace quorvelin::serve
