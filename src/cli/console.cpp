/*
 * Writes messages and a progress bar to stderr, and remembers whether an input failed or was read,
 * from which the commands take their exit status. Messages, bar and results can share one terminal
 * line, so whatever prints first erases the bar under mutex_, and a later advance, or the end of a
 * result write, draws it again. Progress runs from start_progress through advance to
 * finish_progress. Results join this scheme only when written to the stream that results_stream
 * returns.
 */
#include "console.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "io/file_identity.hpp"
#include "io/path_text.hpp"
#include "io/system_io.hpp"

namespace quorvelin::cli {
namespace {

// The bar appears only for work that lasts, and is redrawn a few times a second.
constexpr auto BAR_DELAY = std::chrono::milliseconds(700);
constexpr auto BAR_INTERVAL = std::chrono::milliseconds(100);

// Divides by 1024 until the value fits or TiB is reached: 1536 gives "1.5 KiB", while plain bytes
// get no decimal.
std::string human_bytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// Seconds are dropped from an hour up: 125 gives "2m05s" and 3700 gives "1h01m".
std::string human_duration(double seconds) {
    const long total = std::lround(seconds);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ldh%02ldm", total / 3600, total / 60 % 60);
    } else {
        std::snprintf(text, sizeof text, "%ldm%02lds", total / 60, total % 60);
    }
    return text;
}

}  // namespace

// One level of quiet drops notes and the bar, and a second drops skips too; failures are printed
// at every level.
Console::Console(int quiet, bool verbose)
    : quiet_(quiet >= 1), silent_(quiet >= 2), verbose_(verbose), terminal_(::isatty(STDERR_FILENO) == 1) {}

// Closing the stream flushes its last results through write_results, which still needs this
// object's mutex and descriptor, so it happens here while the members are alive.
Console::~Console() {
    finish_progress();
    if (results_stream_ != nullptr) std::fclose(results_stream_);
}

void Console::fail(std::string_view subject, std::string_view reason) {
    report(subject, reason, true);
}

void Console::skip(std::string_view subject, std::string_view reason) {
    report(subject, reason, false);
}

void Console::report(std::string_view subject, std::string_view reason, bool failure) {
    // A file name could otherwise forge further lines or drive the terminal.
    const std::string shown = escape_path(subject);
    std::lock_guard lock(mutex_);
    // Recorded before the silence test, so that the outcome doesn't depend on what is printed.
    failed_ = failed_ || failure;
    if (!failure && silent_) return;
    clear_bar_locked();
    std::fprintf(stderr, "quorvelin: %s: %.*s\n", shown.c_str(), static_cast<int>(reason.size()), reason.data());
}

void Console::note(std::string_view message) {
    std::lock_guard lock(mutex_);
    if (quiet_) return;
    clear_bar_locked();
    std::fprintf(stderr, "quorvelin: %.*s\n", static_cast<int>(message.size()), message.data());
}

void Console::verbose_note(std::string_view message) {
    if (verbose_) note(message);
}

// Unlike verbose_note, which goes through note and so obeys quiet, this needs only verbose. The
// line is written as it stands, with no prefix or newline added.
void Console::diagnostic(std::string_view line) {
    if (!verbose_) return;
    std::lock_guard lock(mutex_);
    clear_bar_locked();
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void Console::input_read() {
    const std::lock_guard lock(mutex_);
    read_ = true;
}

bool Console::any_input_read() const {
    const std::lock_guard lock(mutex_);
    return read_;
}

bool Console::failures() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

// Gives back the caller's stream unless it and stderr are the same terminal, the one case where
// results could run into the bar. The wrapper keeps a pointer to this console, which must
// therefore stay in place while the stream is used, and the console closes it.
std::FILE* Console::results_stream(std::FILE* stream) {
    const int fd = ::fileno(stream);
    if (quiet_ || !terminal_ || ::isatty(fd) != 1 ||
        file_id_of_descriptor(fd) != file_id_of_descriptor(STDERR_FILENO)) {
        return stream;
    }
    // Text already buffered must go out first, since the wrapper writes straight to the
    // descriptor.
    std::fflush(stream);
    results_fd_ = fd;
    results_stream_ =
        ::fopencookie(this, "w", cookie_io_functions_t{nullptr, &Console::write_results, nullptr, nullptr});
    if (results_stream_ == nullptr) return stream;
    // A line at a time, so the bar is cleared and redrawn around whole lines.
    std::setvbuf(results_stream_, nullptr, _IOLBF, 0);
    return results_stream_;
}

ssize_t Console::write_results(void* cookie, const char* data, std::size_t size) {
    auto& console = *static_cast<Console*>(cookie);
    std::lock_guard lock(console.mutex_);
    const bool bar_was_shown = console.bar_shown_;
    console.clear_bar_locked();
    // The erase sequence has to reach the terminal before the results, which bypass stderr's
    // stream.
    std::fflush(stderr);
    if (!write_all(console.results_fd_, reinterpret_cast<const std::uint8_t*>(data), size)) return -1;
    // A piece that ends in mid-line keeps the bar away until the rest arrives, or the bar would
    // erase the part already shown.
    console.result_line_open_ = size > 0 && data[size - 1] != '\n';
    if (bar_was_shown) console.draw_bar_locked(true);
    return static_cast<ssize_t>(size);
}

// The unit's pointer is kept, not its text, so it must outlive the progress; run_cluster passes a
// literal.
void Console::start_progress(std::size_t total, std::uint64_t total_bytes, const char* unit) {
    std::lock_guard lock(mutex_);
    progress_ = terminal_ && !quiet_;
    unit_ = unit;
    total_files_ = total;
    total_bytes_ = total_bytes;
    done_files_ = 0;
    done_bytes_ = 0;
    started_ = std::chrono::steady_clock::now();
    drawn_ = started_;
}

// Totals may grow while work is under way, so the bar can move back.
void Console::add_to_progress(std::size_t items, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    total_files_ += items;
    total_bytes_ += bytes;
}

void Console::advance(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    ++done_files_;
    done_bytes_ += bytes;
    draw_bar_locked(false);
}

void Console::finish_progress() {
    std::lock_guard lock(mutex_);
    clear_bar_locked();
    progress_ = false;
}

// The caller holds mutex_, here and in draw_bar_locked.
void Console::clear_bar_locked() {
    if (!bar_shown_) return;
    std::fputs("\r\033[K", stderr);
    bar_shown_ = false;
}

// Forcing skips only the two time limits, to restore a bar that was just erased for results.
void Console::draw_bar_locked(bool force) {
    if (!progress_ || result_line_open_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && (now - started_ < BAR_DELAY || now - drawn_ < BAR_INTERVAL)) return;
    drawn_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_bytes_) / seconds : 0;
    std::string left = "--";
    if (rate > 0 && total_bytes_ > done_bytes_) {
        left = human_duration(static_cast<double>(total_bytes_ - done_bytes_) / rate);
    } else if (total_bytes_ > 0 && done_bytes_ >= total_bytes_) {
        left = "0m00s";
    }
    const double fraction = total_bytes_ > 0   ? static_cast<double>(done_bytes_) / static_cast<double>(total_bytes_)
                            : total_files_ > 0 ? static_cast<double>(done_files_) / static_cast<double>(total_files_)
                                               : 0;
    constexpr int WIDTH = 24;
    // Clamped because more may be done than was announced, and a negative remainder would become a
    // huge length below. With 50 of 200 bytes done, 6 of the 24 cells are filled.
    const int filled = static_cast<int>(std::min(1.0, fraction) * WIDTH);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(WIDTH - filled), '.');
    // Without a byte total, the estimate made from bytes above is replaced.
    if (total_bytes_ == 0) {
        // Counted in items alone: the time left follows the items' rate.
        const double per_second = seconds > 0 ? static_cast<double>(done_files_) / seconds : 0;
        left = per_second > 0 && total_files_ > done_files_
                   ? human_duration(static_cast<double>(total_files_ - done_files_) / per_second)
                   : "--";
        std::fprintf(stderr, "\r\033[K[%s] %zu/%zu %s  %s left", bar.c_str(), done_files_, total_files_, unit_,
                     left.c_str());
    } else {
        std::fprintf(stderr, "\r\033[K[%s] %zu/%zu %s  %s  %s/s  %s left", bar.c_str(), done_files_, total_files_,
                     unit_, human_bytes(static_cast<double>(done_bytes_)).c_str(), human_bytes(rate).c_str(),
                     left.c_str());
    }
    bar_shown_ = true;
}

}  // namespace quorvelin::cli
