#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvelin::cli {

// Standard error: one-line messages, the engine's diagnostic lines with -v,
// and a progress bar when standard error is a terminal and the work is long.
// Safe to call from several threads.
class Console {
public:
    // quiet: 0 shows everything; 1 (-q) no progress bar and no notes; 2
    // (-qq) not even the inputs skipped. Failures are always shown.
    Console(int quiet, bool verbose);
    ~Console();

    // "quorvelin: SUBJECT: REASON", the subject (a path, or a path and a line
    // number) escaped as paths are in the output; counted as a failed input.
    void fail(std::string_view subject, std::string_view reason);
    // The same line for an input left out on purpose; not a failure, and
    // shown even with -q, as the results lack the input (not with -qq).
    void skip(std::string_view subject, std::string_view reason);
    void note(std::string_view message);
    // A note shown only with -v: what a person watching the run may want to
    // know, not a problem with an input.
    void verbose_note(std::string_view message);
    void diagnostic(std::string_view line);
    bool failures() const;
    // Counts an input that could be read (even if it was then left out on
    // purpose): a run in which none could is not allowed to replace -o FILE.
    void input_read();
    bool any_input_read() const;

    // The stream to write results to instead of stream: stream itself, or,
    // when stream is the terminal the progress bar is drawn on, a stream
    // owned by the console that clears the bar before each line and redraws
    // it after, so bar and results never share a line.
    std::FILE* results_stream(std::FILE* stream);

    // Progress over total items (files, or the rows of a cluster's pair
    // phase) of total_bytes (0 when unknown or not counted).
    void start_progress(std::size_t total, std::uint64_t total_bytes, const char* unit = "files");
    // More items for the totals, for work whose items are found as it goes.
    void add_to_progress(std::size_t items, std::uint64_t bytes);
    void advance(std::uint64_t bytes);
    void finish_progress();

private:
    void report(std::string_view subject, std::string_view reason, bool failure);
    static ssize_t write_results(void* console, const char* data, std::size_t size);
    void clear_bar_locked();
    void draw_bar_locked(bool force);

    mutable std::mutex mutex_;
    bool quiet_;
    bool silent_;  // -qq
    bool verbose_;
    bool terminal_;
    bool failed_ = false;
    bool read_ = false;
    bool bar_shown_ = false;
    bool progress_ = false;
    bool result_line_open_ = false;  // a result line on the terminal lacks its end
    int results_fd_ = -1;
    std::FILE* results_stream_ = nullptr;
    std::size_t total_files_ = 0;
    std::size_t done_files_ = 0;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t done_bytes_ = 0;
    const char* unit_ = "files";
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point drawn_;
};

}  // namespace quorvelin::cli
