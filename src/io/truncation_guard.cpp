/*
 * A process-wide table of address ranges that a SIGBUS handler searches without locks. watch
 * claims a free slot for a mapping, and the destructor gives it back. In between, a fault inside
 * the range gets a zero page and sets the slot's hit flag, which truncated reads.
 */
#include "io/truncation_guard.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace quorvelin {
namespace {

// More than the mapped files a run has in flight (MAX_FILES_IN_FLIGHT at
// most, and only files too long to be read into memory are mapped).
constexpr std::size_t SLOTS = 1024;

// A start of 0 marks a free slot. end is exclusive, and while it is 0 the slot matches no address,
// so a half-registered range is passed over.
struct Slot {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> hit{false};
};

std::array<Slot, SLOTS> slots;
std::uintptr_t page_size = 4096;
std::once_flag installed;

// Only async-signal-safe work here: atomics, mmap and signal.
void on_bus_error(int, siginfo_t* info, void*) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
        const std::uintptr_t start = slot.start.load(std::memory_order_acquire);
        if (start == 0 || address < start || address >= slot.end.load(std::memory_order_acquire)) continue;
        // Rounds down to the page: with 4096-byte pages, address 0x12345 gives 0x12000. Only that
        // page is replaced, so each further missing page faults on its own.
        void* page = reinterpret_cast<void*>(address & ~(page_size - 1));
        if (::mmap(page, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            slot.hit.store(true, std::memory_order_release);
            return;
        }
        break;
    }
    std::signal(SIGBUS, SIG_DFL);  // not ours: the fault repeats and ends the process as before
}

void install() {
    page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = &on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

bool TruncationGuard::watch(const void* start, std::size_t size) noexcept {
    std::call_once(installed, install);
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    for (std::size_t i = 0; i < SLOTS; ++i) {
        std::uintptr_t free = 0;
        // Succeeds only on a start of 0, so two threads cannot take one slot. A failed exchange
        // overwrites free, which is why it is set anew each round.
        if (slots[i].start.compare_exchange_strong(free, first, std::memory_order_acq_rel)) {
            slots[i].hit.store(false, std::memory_order_relaxed);
            slots[i].end.store(first + size, std::memory_order_release);
            slot_ = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

TruncationGuard::~TruncationGuard() {
    if (slot_ < 0) return;
    // end is cleared first: once start is 0 another thread may claim the slot, and a later store
    // here could wipe the new owner's end.
    slots[static_cast<std::size_t>(slot_)].end.store(0, std::memory_order_release);
    slots[static_cast<std::size_t>(slot_)].start.store(0, std::memory_order_release);
}

bool TruncationGuard::truncated() const noexcept {
    return slot_ >= 0 && slots[static_cast<std::size_t>(slot_)].hit.load(std::memory_order_acquire);
}

}  // namespace quorvelin
