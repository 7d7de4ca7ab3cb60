/*
 * Copies the command-line options into the server's settings, routes its three kinds of report to
 * the console and returns the exit status of serve::run unchanged.
 */
#include "serve_command.hpp"

#include "serve/server.hpp"

namespace quorvelin::cli {

int run_serve(const Options& options, Console& console) {
    serve::Settings settings;
    settings.listen = options.listen;
    settings.token_file = options.token_file;
    settings.cors_origin = options.cors_origin;
    settings.stores = options.known;
    settings.max_body = options.max_body;
    settings.threads = options.jobs;
    // The callbacks hold console by reference, so it must outlive every report made through them.
    const serve::Reports reports{
        [&console](std::string_view subject, std::string_view reason) { console.fail(subject, reason); },
        [&console](std::string_view subject, std::string_view reason) { console.skip(subject, reason); },
        [&console](std::string_view message) { console.note(message); },
    };
    return serve::run(settings, reports);
}

}  // namespace quorvelin::cli
