// quorvelin: fingerprint files, compare them, match them against known
// fingerprints and group similar ones.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>


#include "commands.hpp"
#include "io/file_identity.hpp"
#include "driver/engine.hpp"
#include "output_file.hpp"
#include "path_list.hpp"
#include "io/path_text.hpp"
#include "quorvelin.h"
#include "io/system_io.hpp"
#include "serve_command.hpp"
#include "store/store_writer.hpp"

namespace {

using namespace quorvelin;
using namespace quorvelin::cli;

constexpr int EXIT_USAGE = 2;

Console* diagnostic_console = nullptr;

// A standard descriptor the caller closed would be taken by the next file
// the tool opens (the -o file, say), and messages meant for standard error
// would land in it. Each closed one is opened on /dev/null in the direction
// opposite to its use, so that reading standard input or writing results to
// standard output fails and is reported instead of quietly seeing nothing.
bool open_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the closed one, as those below it are open.
        if (::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd) return false;
    }
    return true;
}

void route_diagnostic(std::string_view line) {
    if (diagnostic_console != nullptr) diagnostic_console->diagnostic(line);
}

// An -o file that is also an input would be lost: refused before anything
// is read or written.
bool output_is_an_input(const Options& options) {
    if (options.output_path.empty()) return false;
    std::vector<std::string> inputs = options.paths;
    inputs.insert(inputs.end(), options.known.begin(), options.known.end());
    inputs.insert(inputs.end(), options.files_from.begin(), options.files_from.end());
    const auto input = input_at_output(options.output_path, inputs);
    if (!input) return false;
    std::fprintf(stderr, "quorvelin: -o %s is the same file as the input %s; nothing was written\n",
                 escape_path(options.output_path).c_str(), escape_path(*input).c_str());
    return true;
}

// The paths of the --files-from lists, after those of the command line; a
// list that cannot be read ends the run before anything is done.
bool add_listed_paths(Options& options) {
    for (const auto& list : options.files_from) {
        auto listed = read_path_list(list, options.null_separated);
        if (!listed) {
            std::fprintf(stderr, "quorvelin: %s: %s\n", escape_path(listed.error().subject).c_str(),
                         escape_path(listed.error().reason).c_str());
            return false;
        }
        options.paths.insert(options.paths.end(), std::make_move_iterator(listed->begin()),
                             std::make_move_iterator(listed->end()));
    }
    return true;
}

void print_usage_error(const UsageError& error) {
    // The message may quote an argument: escaped like a path, it stays one line.
    std::fprintf(stderr, "quorvelin: %s\n%s", escape_path(error).c_str(),
                 "Try 'quorvelin --help' for more information.\n");
}

int run(Options options) {
    Console console(options.quiet, options.verbose);
    // The engine's line per fingerprint goes through the console: shown with
    // -v, and never in the middle of the progress bar.
    diagnostic_console = &console;
    quorvelin::set_diagnostic_sink(&route_diagnostic);

    std::optional<quorvelin::ThreadLimit> limit;
    if (options.jobs != 0) limit.emplace(options.jobs);

    std::optional<OutputFile> file;
    if (!options.output_path.empty()) {
        auto opened = OutputFile::open(options.output_path);
        if (!opened) {
            console.fail(options.output_path, opened.error());
            return 1;
        }
        file.emplace(std::move(opened).value());
        options.not_inputs = file->own_files();
    } else if (const auto redirected = regular_file_id_of_descriptor(STDOUT_FILENO)) {
        // hash -r d > d/list.qv: the list being written is not one of the inputs.
        options.not_inputs.push_back(*redirected);
    }
    if (options.format == Format::Store && !file && ::isatty(STDOUT_FILENO) == 1) {
        console.fail("standard output", "is a terminal: a binary store goes to a file (-o FILE.qvs) or a pipe");
        return 1;
    }
    if (options.command == "index") return run_index(options, console);
    Output output(console.results_stream(file ? file->stream() : stdout), options.format,
                  file && !file->folder().empty() ? file->folder() : temporary_folder());
    int status = 0;
    if (options.command == "hash") status = run_hash(options, console, output);
    if (options.command == "convert") status = run_convert(options, console, output);
    if (options.command == "compare") status = run_compare(options, console, output);
    if (options.command == "match") status = run_match(options, console, output);
    if (options.command == "cluster") status = run_cluster(options, console, output);
    if (options.command == "serve") status = run_serve(options, console);
    if (!output.finish()) {
        // The destructor of file removes the temporary: the target stays as it was.
        console.fail(options.output_path.empty() ? "standard output" : options.output_path,
                     output.error().empty() ? "write failed" : output.error());
        status = 1;
    } else if (file && status != 0 && !console.any_input_read()) {
        // A mistyped path must not wipe the results of an earlier run: the
        // destructor of file removes the temporary, as sort -o would.
        console.fail(options.output_path, "left as it was: no input could be read");
    } else if (file) {
        if (const auto committed = file->commit(); !committed) {
            console.fail(options.output_path, committed.error());
            status = 1;
        } else {
            const bool inputs_failed = status != 0;
            if (options.format == Format::Store && is_regular_file(options.output_path) &&
                !index_store(options.output_path, console)) {
                status = 1;
            }
            if (inputs_failed) {
                console.fail(options.output_path,
                             "replaced all the same, with the results of the inputs that could be read");
            }
        }
    }
    quorvelin::set_diagnostic_sink(nullptr);
    diagnostic_console = nullptr;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (!open_closed_standard_descriptors()) return EXIT_FAILURE;
    // Past a file size limit (ulimit -f) a write fails with EFBIG and is
    // reported for the file concerned, instead of the signal ending the run.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        auto parsed = parse_arguments(argc, argv);
        if (parsed) parsed = check_options(std::move(parsed).value());
        if (!parsed) {
            print_usage_error(parsed.error());
            return EXIT_USAGE;
        }
        Options options = std::move(parsed).value();
        if (options.version) {
            std::printf("quorvelin %s\n", QUORVELIN_VERSION_STRING);
            return 0;
        }
        if (options.help) {
            std::fputs(usage_text(options.command).c_str(), stdout);
            return 0;
        }
        if (!options.files_from.empty()) {
            if (!add_listed_paths(options)) return EXIT_FAILURE;
            auto counted = check_path_count(std::move(options));
            if (!counted) {
                print_usage_error(counted.error());
                return EXIT_USAGE;
            }
            options = std::move(counted).value();
        }
        if (output_is_an_input(options)) return EXIT_USAGE;
        return run(std::move(options));
    } catch (const std::bad_alloc&) {
        std::fputs("quorvelin: out of memory\n", stderr);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "quorvelin: internal error: %s\n", failure.what());
    }
    return EXIT_FAILURE;
}
