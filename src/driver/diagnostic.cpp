#include "diagnostic.hpp"

#include <atomic>
#include <cerrno>

#include <unistd.h>

namespace quorvelin {
namespace {

std::atomic<DiagnosticSink> current_sink{&write_to_stderr};

}  // namespace

void set_diagnostic_sink(DiagnosticSink sink) noexcept {
    current_sink.store(sink != nullptr ? sink : &write_to_stderr);
}

void write_to_stderr(std::string_view line) noexcept {
    // One write keeps lines of concurrent generations whole; the kernel
    // serialises writes to one descriptor. A closed or failing standard error
    // loses the line and nothing else.
    const int saved_errno = errno;
    ssize_t written = 0;
    do {
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    errno = saved_errno;
}

std::string format_diagnostic_line(bool parallel, std::uint64_t file_size, std::uint64_t target_features,
                                   std::uint64_t min_modulus, std::uint64_t calculated_modulus) {
    std::string line = parallel ? "DEBUG PARALLEL: file_size=" : "DEBUG: file_size=";
    line += std::to_string(file_size);
    line += ", target_features=";
    line += std::to_string(target_features);
    line += ", min_modulus=";
    line += std::to_string(min_modulus);
    line += ", calculated_modulus=";
    line += std::to_string(calculated_modulus);
    line += '\n';
    return line;
}

void emit_diagnostic_line(std::string_view line) noexcept {
    current_sink.load()(line);
}

}  // namespace quorvelin
