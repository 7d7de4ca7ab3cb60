#include "console.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "path_text.hpp"

namespace quorvelin::cli {
namespace {

// The bar appears only for work that lasts, and is redrawn a few times a second.
constexpr auto BAR_DELAY = std::chrono::milliseconds(700);
constexpr auto BAR_INTERVAL = std::chrono::milliseconds(100);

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

Console::Console(bool quiet, bool verbose)
    : quiet_(quiet), verbose_(verbose), terminal_(::isatty(STDERR_FILENO) == 1) {}

Console::~Console() {
    finish_progress();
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
    failed_ = failed_ || failure;
    clear_bar_locked();
    std::fprintf(stderr, "quorvelin: %s: %.*s\n", shown.c_str(), static_cast<int>(reason.size()), reason.data());
}

void Console::note(std::string_view message) {
    std::lock_guard lock(mutex_);
    if (quiet_) return;
    clear_bar_locked();
    std::fprintf(stderr, "quorvelin: %.*s\n", static_cast<int>(message.size()), message.data());
}

void Console::diagnostic(std::string_view line) {
    if (!verbose_) return;
    std::lock_guard lock(mutex_);
    clear_bar_locked();
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool Console::failures() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void Console::start_progress(std::size_t total_files, std::uint64_t total_bytes) {
    std::lock_guard lock(mutex_);
    progress_ = terminal_ && !quiet_;
    total_files_ = total_files;
    total_bytes_ = total_bytes;
    done_files_ = 0;
    done_bytes_ = 0;
    started_ = std::chrono::steady_clock::now();
    drawn_ = started_;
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

void Console::clear_bar_locked() {
    if (!bar_shown_) return;
    std::fputs("\r\033[K", stderr);
    bar_shown_ = false;
}

void Console::draw_bar_locked(bool force) {
    if (!progress_) return;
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
    const int filled = static_cast<int>(std::min(1.0, fraction) * WIDTH);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(WIDTH - filled), '.');
    std::fprintf(stderr, "\r\033[K[%s] %zu/%zu files  %s  %s/s  %s left", bar.c_str(), done_files_, total_files_,
                 human_bytes(static_cast<double>(done_bytes_)).c_str(), human_bytes(rate).c_str(), left.c_str());
    bar_shown_ = true;
}

}  // namespace quorvelin::cli
