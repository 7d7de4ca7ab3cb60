#pragma once

#include <string>

#include "driver/engine.hpp"

namespace quorvelin::serve {

// An exclusive lock on a journal, held while the server lives. Two servers
// appending to one journal would each acknowledge entries the other then
// overwrites, since each writes at the end it knows.
class JournalLock {
public:
    // Locks the journal at path (creating it empty when it is not there,
    // which the journal reads as new), or says why not: another server
    // holds it, or the file cannot be opened.
    static Expected<JournalLock, std::string> take(const std::string& path);

    ~JournalLock();
    JournalLock(JournalLock&& other) noexcept;
    JournalLock& operator=(JournalLock&&) = delete;
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;

private:
    explicit JournalLock(int fd) noexcept : fd_(fd) {}

    int fd_ = -1;
};

}  // namespace quorvelin::serve
