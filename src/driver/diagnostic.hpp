#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvelin {

// Where the one line per generation goes. The library's faces keep the
// default (the process's standard error); the command-line tool silences or
// reroutes it.
using DiagnosticSink = void (*)(std::string_view line);

void set_diagnostic_sink(DiagnosticSink sink) noexcept;
// The default sink: one write(2) to file descriptor 2; failures are ignored.
void write_to_stderr(std::string_view line) noexcept;

std::string format_diagnostic_line(bool parallel, std::uint64_t file_size, std::uint64_t target_features,
                                   std::uint64_t min_modulus, std::uint64_t calculated_modulus);
void emit_diagnostic_line(std::string_view line) noexcept;

}  // namespace quorvelin
