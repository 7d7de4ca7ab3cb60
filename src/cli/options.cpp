/*
 * Turns the command line into a checked Options value and holds the help texts. parse_arguments
 * reads the command word and the options, refusing a malformed value at once but not judging how
 * options go together; check_options then takes that value and applies the rules between command
 * and options, also settling a store format implied by the output name. The number of paths is
 * judged last, by check_path_count, as --files-from lists may still add to them: main reads the
 * lists in between and makes that call itself. Errors travel back as one-line messages, and
 * nothing is printed here. getopt_long keeps its position in globals, so parsing is not for two
 * threads at once.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include <getopt.h>

#include "driver/engine.hpp"

namespace quorvelin::cli {
namespace {

// The words accepted as argv[1]. A new command needs more than an entry here: a branch in
// usage_text, or its --help shows the general text; a call in run() of main.cpp, which otherwise
// falls through with status 0; and a look at each rule of check_options, as several are written as
// "not this command" and others as "one of these".
constexpr const char* COMMANDS[] = {"hash", "compare", "match", "cluster", "convert", "index", "serve"};

// Accepts text only if the whole of it is a decimal number within minimum and maximum, both
// included. from_chars skips no spaces and takes no plus sign, so " 5" and "+5" fail; "-5" parses
// and is then refused by a minimum of 0 or 1. value may already be overwritten when the result is
// false, as with 5000 against a maximum of 4096, so callers use it only after true.
bool parse_number(const char* text, long minimum, long maximum, long& value) {
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    // stop == end is what refuses trailing text: "12x" parses as 12 but stops at the x. A number
    // too large for long comes back as an error, not as a wrapped value.
    return error == std::errc() && stop == end && end != text && value >= minimum && value <= maximum;
}

}  // namespace

// Builds the help of one command from its own opening and the option blocks it shares with others.
// A block is added where check_options lets the command use those options, so a rule changed there
// usually means a change here. A word that matches no branch gets the general text at the end.
std::string usage_text(const std::string& command) {
    // Begins with the blank line and the "Options:" heading, so the texts that use it put it last,
    // after the blocks particular to the command.
    const std::string common =
        "\nOptions:\n"
        "  -r, --recursive        hash the files in folders, and in their subfolders\n"
        "  -L, --follow-links     follow symbolic links met inside folders\n"
        "  -j, --jobs N           worker threads (default: every logical processor)\n"
        "  -f, --format FORMAT    text (default), csv or jsonl; for hash and convert also store\n"
        "                         (a binary store, the default for -o FILE.qvs)\n"
        "  -o, --output FILE      write results to FILE instead of standard output\n"
        "      --files-from LIST  also read the paths listed in LIST, one a line (- is standard\n"
        "                         input); may be given more than once\n"
        "  -0, --null             the lists of --files-from are separated by NUL bytes, not lines\n"
        "  -q, --quiet            no progress bar and no notes, only results, skipped inputs and\n"
        "                         errors; -qq: not even skipped inputs, only results and errors\n"
        "  -v, --verbose          also show the engine's line per fingerprint\n"
        "      --data             read every path as data, never as stored fingerprints\n"
        "      --plain            plain fingerprints (qv1), as earlier versions made, instead of banded\n"
        "  -h, --help             this help\n"
        "      --version          the version\n";
    const std::string code =
        "      --code             also the code fingerprint of each executable (x86 ELF and PE), which\n"
        "                         finds new releases of programs; about ten times the time of\n"
        "                         hashing executables (match makes it for its inputs when a known\n"
        "                         record has one)\n";
    const std::string no_code =
        "      --no-code          no code fingerprints of executables: convert leaves them out,\n"
        "                         match and cluster neither make nor use them\n";
    // The default threshold and significance are put in from the constants, so the help follows a
    // change of those two. The other figures in this text, such as 57, 32 and 16, are written out
    // by hand and have to be edited along with the match rule.
    const std::string threshold =
        "  -t, --threshold N      lowest score to report, 0 to 100; given alone, the score alone\n"
        "                         decides, as in earlier versions\n"
        "  -s, --significance N   only pairs whose filters share at least N standard deviations more\n"
        "                         bits than unrelated inputs do by chance (0: no such test)\n"
        "                         The default is -t " + std::to_string(DEFAULT_THRESHOLD) + " -s " +
        std::to_string(MATCH_SIGNIFICANCE) + ": unrelated random, compressed or\n"
        "                         encrypted data score up to 57 by chance alone, but not that far\n"
        "                         above chance; the default also finds about half of the new\n"
        "                         releases of programs (-t 56 -s 6, the earlier default: a sixth)\n"
        "                         Under the default rule a pair of executables that both have code\n"
        "                         fingerprints is a match when their content scores 32 with 16\n"
        "                         deviations or their code scores 32 with 6 (both instruction streams\n"
        "                         4 KiB or longer); given -t or -s, or with --no-code, the content\n"
        "                         rule decides every pair\n"
        "      --small            also pairs with an input under 512 bytes, whose scores mean little\n"
        "      --code-score       also the pair's code score as a last column (- when a side has no\n"
        "                         code fingerprint)\n"
        "      --exact            score every stored record instead of the candidates that a\n"
        "                         store's index gives (STORE.qvs.qvi; read when present)\n";
    // Each branch returns a finished text, so their order does not matter.
    if (command == "hash") {
        return "usage: quorvelin hash [-r] [-L] [--plain] [--files-from LIST [-0]] PATH...\n\n"
               "Fingerprints files (- is standard input), one line per file:\n"
               "  qv2 FINGERPRINT PATH\n"
               "with the banded fingerprint in base64 and the path escaped (qv1 and a plain\n"
               "fingerprint with --plain). With --code, an x86 ELF or PE executable gets its code\n"
               "fingerprint too:\n"
               "  qv3 FINGERPRINT CODE-FINGERPRINT PATH\n"
               "The lines are read back by compare, match -k and cluster.\n" +
               code + common;
    }
    // Gets the --no-code block but not the --code one, in line with check_options, which refuses
    // --code for convert.
    if (command == "convert") {
        return "usage: quorvelin convert [-o OUTPUT] [--files-from LIST [-0]] STORE...\n\n"
               "Writes the records of stores (text lines or binary stores) in another format:\n"
               "text lines, csv, jsonl or a binary store (-f store, or -o FILE.qvs). Binary stores\n"
               "are read in place by compare, match -k and cluster, with no parsing pass; a binary\n"
               "store written with -o gets its index too (see 'quorvelin index --help').\n" +
               no_code + common;
    }
    // Has an option list of its own instead of the common one, as check_options refuses -f, -o,
    // --plain and --data for index. The least score, significance and threshold come from the
    // index constants, so the limits told here stay those of the engine.
    if (command == "index") {
        return "usage: quorvelin index [-j N] STORE.qvs...\n\n"
               "Writes the similarity index of each binary store beside it, as STORE.qvs.qvi:\n"
               "match -k and cluster then score only the records sharing an index key with a\n"
               "query (under the match rule down to a least score of " + std::to_string(INDEX_LEAST_SCORE) +
               " with -s " + std::to_string(INDEX_LEAST_SIGNIFICANCE) + ",\nthe default, and at thresholds of " +
               std::to_string(INDEX_LEAST_THRESHOLD) + " and above; otherwise every record is),\n"
               "which finds nearly every pair the full scan\n"
               "does at a fraction of its cost; every score reported is the exact one. hash -o and\n"
               "convert -o write the index along with a store. An index that does not belong to\n"
               "its store (written again since), or is damaged, is reported and not used.\n\n"
               "Options:\n"
               "  -j, --jobs N           worker threads (default: every logical processor)\n"
               "      --files-from LIST  also index the stores listed in LIST, one a line (- is standard\n"
               "                         input); may be given more than once\n"
               "  -0, --null             the lists of --files-from are separated by NUL bytes, not lines\n"
               "  -q, --quiet            no notes; -qq: not even skipped inputs\n"
               "  -h, --help             this help\n";
    }
    // Takes the common block alone: -t, -s, --small, --exact, --code-score, --code and --no-code
    // are all refused for compare.
    if (command == "compare") {
        return "usage: quorvelin compare A B\n\n"
               "Scores two files, two files of stored fingerprints (every pair), or one of each,\n"
               "from 0 to 100. Files whose sizes differ more than about twice score 0. A file\n"
               "under 512 bytes gets a warning: its scores mean little.\n" +
               common;
    }
    // --containment is written here and not in the threshold block, because cluster shares that
    // block and does not take the option.
    if (command == "match") {
        return "usage: quorvelin match -k KNOWN [-t N] [-s N] [--containment] [-r] [--files-from LIST [-0]]\n"
               "                      PATH...\n\n"
               "For each input, every known fingerprint that is a match (scoring at least the\n"
               "threshold, above chance), best first.\n"
               "KNOWN is a file written by 'quorvelin hash'; -k may be given more than once.\n" +
               threshold +
               "      --containment      also every pair where one side lies inside the other, whatever\n"
               "                         their sizes: SHARE, INPUT, KNOWN and 'inside' (the input lies\n"
               "                         inside the known file) or 'holds' (the input holds it)\n" +
               code + no_code + common;
    }
    // Lists its options itself, as serve shares few of the common ones: -f, -o, -r, -v, --plain
    // and --files-from are refused for it.
    if (command == "serve") {
        return "usage: quorvelin serve -k STORE... [--listen HOST:PORT] [--token-file FILE]\n"
               "                       [--cors-origin ORIGIN]\n\n"
               "Serves stores (text or binary) over HTTP: a JSON API under /v1/ (similar, hash,\n"
               "compare, items, health, stats, openapi.json) and a search page at /. Files may\n"
               "be sent raw, in chunks or as multipart/form-data. Records added through\n"
               "/v1/items go to STORE.journal beside the first store. SIGHUP loads the stores\n"
               "again; SIGINT and SIGTERM stop the server once the requests in progress are\n"
               "answered.\n\n"
               "Options:\n"
               "  -k, --known STORE      a store to serve; may be given more than once\n"
               "      --listen HOST:PORT the address to listen on (default 127.0.0.1:8080; port 0\n"
               "                         takes a free one, shown on standard error)\n"
               "      --token-file FILE  every request but /v1/health, /v1/openapi.json and the page\n"
               "                         must carry a token of FILE (Authorization: Bearer TOKEN): one\n"
               "                         a line, 'read TOKEN', 'write TOKEN' or a bare TOKEN (write);\n"
               "                         a read token may not add records; required beyond the\n"
               "                         loopback; FILE must be readable by its owner only\n"
               "      --cors-origin ORIGIN  lets pages of ORIGIN (https://host[:port]) call the API from\n"
               "                         a browser; off by default\n"
               "      --max-body BYTES   longest request body (default 268435456, 256 MiB)\n"
               "  -j, --jobs N           worker threads (default: every logical processor)\n"
               "  -q, --quiet            no notes, only errors\n"
               "  -h, --help             this help\n"
               "      --version          the version\n";
    }
    if (command == "cluster") {
        return "usage: quorvelin cluster [-t N] [-s N] [-r] [--files-from LIST [-0]] PATH...\n\n"
               "Every pair of inputs that is a match (scoring at least the threshold, above\n"
               "chance), then the groups they form (connected components), largest first.\n"
               "Inputs may be files or files of stored fingerprints.\n" +
               threshold + code + no_code + common;
    }
    return "usage: quorvelin COMMAND [OPTIONS] PATH...\n\n"
           "Commands:\n"
           "  hash      fingerprint files\n"
           "  compare   score two files or stored fingerprints\n"
           "  match     find known fingerprints similar to files\n"
           "  cluster   group similar files\n"
           "  convert   rewrite stored fingerprints, for example as a binary store\n"
           "  index     write the similarity index of binary stores\n"
           "  serve     answer searches over HTTP, with a JSON API and a web page\n\n"
           "'quorvelin COMMAND --help' tells more; 'man quorvelin' tells all. Exit status: 0\n"
           "when all went well (empty inputs are skipped with a message), 1 when some inputs\n"
           "could not be read or were damaged, 2 for bad usage.\n";
}

namespace {

// Wraps a message as the error side of an Expected, so that a check can return it directly. The
// message carries no program name and no newline: print_usage_error in main.cpp adds both, along
// with the hint to try --help, and escapes any argument quoted in it.
Unexpected<UsageError> usage_error(std::string message) {
    return Unexpected{std::move(message)};
}

// Compares whole words, so a shortened command such as "comp" is unknown, unlike long options,
// which getopt_long accepts shortened as long as they stay unambiguous.
bool is_command(const std::string& word) {
    for (const char* command : COMMANDS) {
        if (word == command) return true;
    }
    return false;
}

}  // namespace

// Reads argv in one pass: the command word first, then the options, then what is left as paths.
// For an option with a single value the last one given wins (-t 40 -t 60 leaves 60), while -k and
// --files-from add up in the order given. Parsing goes on after --help, so a malformed option
// later on the line is still reported instead of the help. The result has to go through
// check_options before use.
Expected<Options, UsageError> parse_arguments(int argc, char** argv) {
    Options options;
    // Has to come before argv[1] is made into a string, as with no arguments that entry is null.
    if (argc < 2) return usage_error("no command given");
    const std::string first = argv[1];
    // Help and version are also recognised in place of a command, ahead of the command check that
    // would refuse them. The rest of the line is not read then. After a command, --help goes
    // through the option loop instead, and command is set by that time, so main prints the text of
    // that command.
    if (first == "--help" || first == "-h" || first == "help") {
        options.help = true;
        return options;
    }
    if (first == "--version") {
        options.version = true;
        return options;
    }
    if (!is_command(first)) return usage_error("unknown command '" + first + "'");
    options.command = first;

    // Codes for long options without a short letter. They start at 256, above the value of any
    // option character, so they cannot clash with the letters in the switch below.
    enum { DATA = 256, VERSION, PLAIN, CODE, NO_CODE, CODE_SCORE, SMALL, FILES_FROM, EXACT, CONTAINMENT, LISTEN, TOKEN_FILE,
           MAX_BODY, CORS_ORIGIN };
    // With a null flag pointer getopt_long returns the last field of the entry, so a long option
    // paired with a letter lands in the same case as that letter. An option added here also needs
    // its case in the switch, and one with a letter needs it in the short option string too. The
    // entry of zeros marks the end of the table.
    static const option LONG_OPTIONS[] = {
        {"recursive", no_argument, nullptr, 'r'},
        {"follow-links", no_argument, nullptr, 'L'},
        {"jobs", required_argument, nullptr, 'j'},
        {"format", required_argument, nullptr, 'f'},
        {"output", required_argument, nullptr, 'o'},
        {"quiet", no_argument, nullptr, 'q'},
        {"verbose", no_argument, nullptr, 'v'},
        {"threshold", required_argument, nullptr, 't'},
        {"significance", required_argument, nullptr, 's'},
        {"known", required_argument, nullptr, 'k'},
        {"files-from", required_argument, nullptr, FILES_FROM},
        {"null", no_argument, nullptr, '0'},
        {"data", no_argument, nullptr, DATA},
        {"plain", no_argument, nullptr, PLAIN},
        {"code", no_argument, nullptr, CODE},
        {"no-code", no_argument, nullptr, NO_CODE},
        {"code-score", no_argument, nullptr, CODE_SCORE},
        {"small", no_argument, nullptr, SMALL},
        {"exact", no_argument, nullptr, EXACT},
        {"containment", no_argument, nullptr, CONTAINMENT},
        {"listen", required_argument, nullptr, LISTEN},
        {"token-file", required_argument, nullptr, TOKEN_FILE},
        {"max-body", required_argument, nullptr, MAX_BODY},
        {"cors-origin", required_argument, nullptr, CORS_ORIGIN},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // Starts the scan behind the command word; from 1, the command would be collected as a path.
    optind = 2;
    // Keeps getopt_long from printing messages of its own: errors are to reach the user once,
    // through UsageError.
    opterr = 0;
    while (true) {
        // The leading colon makes a missing value come back as ':' rather than '?', so that it
        // gets its own message. A colon after a letter means that the option takes a value.
        const int option = getopt_long(argc, argv, ":rLj:f:o:qvt:s:k:0h", LONG_OPTIONS, nullptr);
        if (option == -1) break;
        long number = 0;
        switch (option) {
            case 'r': options.recursive = true; break;
            case 'L': options.follow_links = true; break;
            // A count, not a flag: -q gives 1 and -qq gives 2, the level at which skipped inputs
            // are left out as well.
            case 'q': ++options.quiet; break;
            case 'v': options.verbose = true; break;
            case 'h': options.help = true; break;
            case '0': options.null_separated = true; break;
            case VERSION: options.version = true; break;
            case DATA: options.as_data = true; break;
            case PLAIN: options.plain = true; break;
            case CODE: options.code = true; break;
            case NO_CODE: options.no_code = true; break;
            case CODE_SCORE: options.code_score = true; break;
            case SMALL: options.include_small = true; break;
            case CONTAINMENT: options.containment = true; break;
            case EXACT: options.exact = true; break;
            case FILES_FROM: options.files_from.emplace_back(optarg); break;
            case 'o': options.output_path = optarg; break;
            // serve_option_given is set by all four options that belong to serve, so that
            // check_options can refuse them elsewhere with one test and without comparing values
            // against their defaults. Another serve option has to set it too.
            case LISTEN: options.listen = optarg; options.serve_option_given = true; break;
            case TOKEN_FILE: options.token_file = optarg; options.serve_option_given = true; break;
            case CORS_ORIGIN: options.cors_origin = optarg; options.serve_option_given = true; break;
            // The upper limit is that of long, the type parse_number fills, so the conversion to
            // an unsigned 64-bit value below cannot lose anything.
            case MAX_BODY:
                if (!parse_number(optarg, 1, std::numeric_limits<long>::max(), number)) {
                    return usage_error("--max-body takes a whole number of bytes, at least 1");
                }
                options.max_body = static_cast<std::uint64_t>(number);
                options.serve_option_given = true;
                break;
            case 'k': options.known.emplace_back(optarg); break;
            // 0 is refused because run() takes jobs == 0 to mean that no limit was asked for; let
            // through, -j 0 would quietly behave as if -j were absent.
            case 'j':
                if (!parse_number(optarg, 1, 4096, number)) {
                    return usage_error("-j takes a whole number from 1 to 4096");
                }
                options.jobs = static_cast<unsigned>(number);
                break;
            case 't':
                if (!parse_number(optarg, 0, 100, number)) {
                    return usage_error("the threshold must be a whole number from 0 to 100");
                }
                options.threshold = static_cast<int>(number);
                // Recorded apart from the value, as -t with the default number is still an
                // explicit request: the help promises that -t given alone lets the score alone
                // decide. check_options also needs it to refuse -t for commands without a
                // threshold.
                options.threshold_given = true;
                break;
            case 's':
                if (!parse_number(optarg, 0, 1000, number)) {
                    return usage_error("the significance must be a whole number from 0 to 1000");
                }
                options.significance = static_cast<std::uint32_t>(number);
                options.significance_given = true;
                break;
            // Format names are matched exactly, in lower case: "CSV" is an error. Whether the
            // command can write the format is left to check_options.
            case 'f':
                if (std::strcmp(optarg, "text") == 0) {
                    options.format = Format::Text;
                } else if (std::strcmp(optarg, "csv") == 0) {
                    options.format = Format::Csv;
                } else if (std::strcmp(optarg, "jsonl") == 0) {
                    options.format = Format::Jsonl;
                } else if (std::strcmp(optarg, "store") == 0) {
                    options.format = Format::Store;
                } else {
                    return usage_error("--format takes text, csv, jsonl or store");
                }
                // Lets check_options tell an explicit -f text from no -f at all, so that "-f text
                // -o a.qvs" is not turned into a binary store.
                options.format_given = true;
                break;
            // A value can only be missing at the end of the line, and getopt_long has stepped past
            // that argument by now, so "hash a -j" names -j here.
            case ':': return usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
            default: return usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // getopt_long moves the words that are not options behind the options as it scans, so "hash a
    // -r b" arrives here with a and b together at the end. A lone "-" counts as such a word, as
    // does whatever follows "--", which is how a file whose name begins with a dash can be given.
    for (int i = optind; i < argc; ++i) options.paths.emplace_back(argv[i]);
    return options;
}

// Applies the rules between command and options, and returns the first one broken, so the order of
// the checks decides which message a line with several mistakes gets. The one thing it changes is
// the format, when the output name implies it. With --files-from lists the count of paths stays
// unchecked on return, and the caller has to see to it.
Expected<Options, UsageError> check_options(Options options) {
    // Help and version come before the rules: asking for help with an otherwise invalid
    // combination, such as "match --help" without -k, shows the help.
    if (options.help || options.version) return options;
    if (options.quiet != 0 && options.verbose) return usage_error("-q and -v cannot be combined");
    const bool writes_records = options.command == "hash" || options.command == "convert";
    // An explicit -f wins over the name. The size must exceed that of the extension, so an output
    // path that is nothing but the extension implies no store. This has to happen before the
    // format is used: run() goes by it when it refuses to write a store to a terminal and when it
    // writes the index afterwards.
    if (!options.format_given && writes_records && options.output_path.size() > STORE_EXTENSION.size() &&
        options.output_path.ends_with(STORE_EXTENSION)) {
        options.format = Format::Store;
    }
    if (options.format == Format::Store && !writes_records) return usage_error("-f store is for hash and convert");
    if (options.threshold_given && (writes_records || options.command == "compare")) {
        return usage_error("-t is for match and cluster");
    }
    // serve is settled and returned here because the rules further down would turn it away: they
    // allow -k for match alone, and the count of paths would ask for at least one, while serve
    // takes none.
    if (options.command == "serve") {
        if (options.known.empty()) return usage_error("serve needs -k STORE");
        if (!options.paths.empty()) return usage_error("serve takes stores with -k, not paths");
        if (options.threshold_given || options.format_given || !options.output_path.empty() || options.verbose ||
            !options.files_from.empty() || options.recursive || options.include_small || options.plain ||
            options.exact || options.significance_given || options.containment || options.code ||
            options.no_code || options.code_score) {
            return usage_error("serve takes -k, --listen, --token-file, --cors-origin, --max-body, -j and -q");
        }
        return options;
    }
    if (options.serve_option_given) {
        return usage_error("--listen, --token-file, --cors-origin and --max-body are for serve");
    }
    if (options.significance_given && (writes_records || options.command == "compare")) {
        return usage_error("-s is for match and cluster");
    }
    // serve is named in the message though not in the test, since it has already returned above.
    if (!options.known.empty() && options.command != "match") return usage_error("-k is for match and serve");
    if (options.include_small && (writes_records || options.command == "compare")) {
        return usage_error("--small is for match and cluster");
    }
    if (options.containment && options.command != "match") return usage_error("--containment is for match");
    if (options.no_code && (options.command == "compare" || options.command == "index")) {
        return usage_error("--no-code is for hash, convert, match and cluster");
    }
    // index and compare are refused here as well as convert; serve was dealt with in its own
    // branch.
    if (options.code && options.command != "hash" && options.command != "match" && options.command != "cluster") {
        return usage_error("--code is for hash, match and cluster");
    }
    if (options.code && options.no_code) return usage_error("--code and --no-code cannot be combined");
    if (options.code_score && options.command != "match" && options.command != "cluster") {
        return usage_error("--code-score is for match and cluster");
    }
    // When both conflicts are present, the message is about --no-code: once that is dropped, the
    // next run reports --containment.
    if (options.code_score && (options.no_code || options.containment)) {
        return usage_error(options.no_code ? "--code-score and --no-code cannot be combined"
                                           : "--code-score and --containment cannot be combined");
    }
    const bool searches = options.command == "match" || options.command == "cluster";
    if (options.exact && !searches) return usage_error("--exact is for match and cluster");
    if (options.command == "index" && (options.threshold_given || options.include_small || options.format_given ||
                                       !options.output_path.empty() || options.plain || options.as_data)) {
        return usage_error("index takes binary stores and writes each index beside its store; only -j, -q, "
                           "--files-from and -0 go with it");
    }
    if (options.command == "match" && options.known.empty()) return usage_error("match needs -k KNOWN");
    if (options.null_separated && options.files_from.empty()) return usage_error("-0 is for --files-from");
    // Matches the argument "-" exactly; a file of that name written as "./-" is an ordinary path.
    const auto from_standard_input = [](const std::vector<std::string>& paths) {
        return std::find(paths.begin(), paths.end(), "-") != paths.end();
    };
    // Standard input can be read through once, so one use of it would leave nothing for another.
    // It is refused as two lists and as a list along with an input or a known store: "match -k -
    // --files-from -" ends here, before anything is read.
    if (from_standard_input(options.files_from)) {
        if (std::count(options.files_from.begin(), options.files_from.end(), "-") > 1) {
            return usage_error("standard input can hold one list, not several (--files-from - more than once)");
        }
        if (from_standard_input(options.paths) || from_standard_input(options.known)) {
            return usage_error("standard input cannot be both the list (--files-from -) and an input (-)");
        }
    }
    // The lists have not been read yet, so the count would be premature: "compare a --files-from
    // LIST" has one path now and the two it needs if LIST holds one. main adds the listed paths
    // and then calls check_path_count.
    if (!options.files_from.empty()) return options;
    return check_path_count(std::move(options));
}

// Called from check_options when there are no lists, and from main once their paths have been
// added; it must not run before that, or compare would be judged on part of its paths. compare
// needs exactly two even with lists, so an empty list is an error there, unlike for the other
// commands that reach this.
Expected<Options, UsageError> check_path_count(Options options) {
    if (options.command == "compare" && options.paths.size() != 2) return usage_error("compare takes two paths");
    // An empty list is an empty run, as when a search finds nothing to list.
    if (options.paths.empty() && options.files_from.empty()) {
        return usage_error(options.command + " needs at least one path");
    }
    return options;
}

}  // namespace quorvelin::cli
