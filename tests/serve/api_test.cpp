// The service's handlers without a socket: requests made as the transport
// makes them once a head is read, answered by dispatch over a small store.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "serve/api.hpp"
#include "store/base64.hpp"
#include "store/text_store.hpp"
#include "support/known_answers.hpp"

namespace quorvelin::serve {
namespace {

using nlohmann::json;

void silent(std::string_view) {}

// Equal seeds give equal bytes, so a test can make a stored file again from its number alone.
std::vector<std::uint8_t> input(int seed) {
    return testing::make_input("text:" + std::to_string(seed) + ":20000");
}

// The value() call throws when no fingerprint comes out, so a bad input ends the test instead of
// giving a broken record.
Record record_of(const std::vector<std::uint8_t>& bytes, std::string path) {
    return Record(std::move(path), generate_banded(bytes, HashConfig{}).value());
}

// The stored records get ids 0 to 5 in line order, so this is also the first id free for an added
// item.
constexpr int STORED = 6;

// Gives each test its own service over a store of six records and an empty journal in a new
// temporary folder. Requests go straight to dispatch, and reported failures are collected in
// failures_ for the tests to inspect.
class ServeApi : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine's line per fingerprint has no reader here, as in a server.
        set_diagnostic_sink(&silent);
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char folder[] = "/tmp/quorvelin_serve_api_XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        const std::string store = folder_ + "/store.qv";
        {
            // The inner block closes the stream, and so flushes it, before load_stores reads the
            // file.
            std::ofstream out(store);
            for (int k = 0; k < STORED; ++k) {
                out << format_stored_line(record_of(input(k), "f" + std::to_string(k)).view()) << "\n";
            }
        }
        auto loaded = load_stores({store}, [](const std::string&, const std::string&, bool) {});
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_TRUE(service_.collection.install(std::move(loaded).value()));
        journal_path_ = journal_path_of(store);
        auto journal = Journal::open(
            journal_path_, [](JournalEntry&&) {}, [](const std::string&) {});
        ASSERT_TRUE(journal) << journal.error();
        service_.journal = std::make_unique<Journal>(std::move(journal).value());
        // 1 MiB, far above the 20000 bytes of an ordinary input; the test of chunked files raises
        // it.
        service_.max_body = 1 << 20;
        // This has to cover the Host header that request() sets, or every request would be refused
        // with 421.
        service_.hosts = loopback_hosts("127.0.0.1", 8080);
        // Joins subject and reason with a colon; the tests compare against this form.
        service_.fail = [this](std::string_view subject, std::string_view reason) {
            failures_.push_back(std::string(subject) + ": " + std::string(reason));
        };
        service_.ready = true;
    }

    void TearDown() override {
        set_diagnostic_sink(nullptr);
        // The journal is let go before its file is removed. The rmdir below works only on an empty
        // folder, so a test that writes further files there must remove them itself.
        service_.journal.reset();
        std::remove(journal_path_.c_str());
        std::remove((folder_ + "/store.qv").c_str());
        ::rmdir(folder_.c_str());
    }

    // Makes a request that passes the checks on its head unless a test alters it: an accepted
    // Host, and a length that agrees with the body.
    httplib::Request request(const std::string& method, const std::string& path, std::string body = "",
                             const std::string& type = "") const {
        httplib::Request made;
        made.method = method;
        made.path = path;
        made.set_header("Host", "127.0.0.1:8080");
        if (!type.empty()) made.set_header("Content-Type", type);
        // A POST states its length even when empty, while a GET without a body states none. The
        // size has to be read before the body is moved away below.
        if (!body.empty() || method == "POST") made.set_header("Content-Length", std::to_string(body.size()));
        made.body = std::move(body);
        return made;
    }

    // The status and the JSON answer.
    std::pair<int, json> answer(httplib::Request made) {
        httplib::Response response;
        dispatch(service_, made, response);
        // The last argument turns exceptions off: an answer that is not JSON gives a discarded
        // value, and the test's own checks then fail with it in view.
        return {response.status, json::parse(response.body, nullptr, false)};
    }

    std::pair<int, json> post_json(const std::string& path, const json& body) {
        return answer(request("POST", path, body.dump(), "application/json"));
    }

    Service service_;
    std::string folder_;
    std::string journal_path_;
    std::vector<std::string> failures_;
};

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST_F(ServeApi, SearchFindsTheStoredCopyFirst) {
    const auto [status, found] = answer(request("POST", "/v1/similar", bytes_text(input(3))));
    ASSERT_EQ(status, 200) << found;
    ASSERT_FALSE(found["results"].empty());
    // Record 3 was made from the same bytes, so it must come first with the full score.
    EXPECT_EQ(found["results"][0], (json{{"id", 3}, {"path", "f3"}, {"score", 100}}));
    // The record here has the path "q", which the answer cannot know: the serialized form holds
    // the fingerprint without its path.
    EXPECT_EQ(found["fingerprint"], encode_base64(serialized(record_of(input(3), "q").view())));
}

// Follows one item through the service: added by its fingerprint, found by a search, fetched by
// its id, and read back from the journal file.
TEST_F(ServeApi, AnAddedItemIsJournaledSearchedAndShown) {
    // Seed 40 is not among the stored seeds 0 to 5, so the full score below can only come from the
    // item just added.
    const Record added = record_of(input(40), "x");
    const std::string fingerprint = encode_base64(serialized(added.view()));
    const auto [status, answered] = post_json("/v1/items", {{"fingerprint", fingerprint}, {"path", "added/x"}});
    ASSERT_EQ(status, 201) << answered;
    EXPECT_EQ(answered, (json{{"added", "added/x"}, {"id", STORED}}));

    const auto [found_status, found] = post_json("/v1/similar", {{"fingerprint", fingerprint}});
    ASSERT_EQ(found_status, 200) << found;
    EXPECT_EQ(found["results"][0], (json{{"id", STORED}, {"path", "added/x"}, {"score", 100}}));

    const auto [item_status, item] = answer(request("GET", "/v1/items/" + std::to_string(STORED)));
    ASSERT_EQ(item_status, 200) << item;
    EXPECT_EQ(item["path"], "added/x");
    EXPECT_EQ(item["fingerprint"], fingerprint);

    // The journal is read from disk while the service still holds it open, so the entry must have
    // reached the file by the time the request was answered.
    std::size_t journaled = 0;
    ASSERT_TRUE(read_journal(
        journal_path_, [&](JournalEntry&&) { ++journaled; }, [](const std::string&) {}));
    EXPECT_EQ(journaled, 1U);
}

TEST_F(ServeApi, AStoredItemByItsId) {
    const auto [status, item] = answer(request("GET", "/v1/items/2"));
    ASSERT_EQ(status, 200) << item;
    EXPECT_EQ(item["path"], "f2");
    EXPECT_EQ(item["id"], 2);
}

TEST_F(ServeApi, StoresThatWouldReachAnIdGivenAreRefused) {
    // An id counts as given from its reservation, before its entry is
    // written and its item added: a reload meanwhile must not take it.
    ASSERT_EQ(service_.collection.reserve(1), std::uint64_t{STORED});
    const auto none = [](const std::string&, const std::string&, bool) {};
    const std::string bigger = folder_ + "/bigger.qv";
    {
        std::ofstream out(bigger);
        // Running up to STORED inclusive makes seven records with ids 0 to 6, and 6 is the id
        // reserved above.
        for (int k = 0; k <= STORED; ++k) {
            out << format_stored_line(record_of(input(k), "g" + std::to_string(k)).view()) << "\n";
        }
    }
    auto grown = load_stores({bigger}, none);
    ASSERT_TRUE(grown) << grown.error();
    const auto refused = service_.collection.install(std::move(grown).value());
    // Removed before the checks, because a failing ASSERT leaves the test at once and the folder
    // could then not be deleted.
    std::remove(bigger.c_str());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("fold the journal"), std::string::npos) << refused.error();
    // A refused install leaves the earlier collection in place, still with its six records.
    EXPECT_EQ(service_.collection.snapshot()->records.size(), std::size_t{STORED});
    // Nor does the refusal hand the reserved id back: the next one is 7.
    EXPECT_EQ(service_.collection.reserve(1), std::uint64_t{STORED + 1});
    // The store of six uses ids 0 to 5 only, below those given out, so reloading it is still
    // allowed.
    auto same = load_stores({folder_ + "/store.qv"}, none);
    ASSERT_TRUE(same) << same.error();
    EXPECT_TRUE(service_.collection.install(std::move(same).value()));
}

TEST_F(ServeApi, Refusals) {
    const std::string json_type = "application/json";
    // request() has already set a length of 5. The headers are a multimap, so emplace adds a
    // second, conflicting value beside it.
    httplib::Request two_lengths = request("POST", "/v1/hash", "hello");
    two_lengths.headers.emplace("Content-Length", "40");
    httplib::Request other_host = request("GET", "/v1/stats");
    // set_header adds to the multimap as well, so the old Host has to go first; otherwise this
    // would test two Host headers instead of a wrong one.
    other_host.headers.erase("Host");
    other_host.set_header("Host", "rebound.example:8080");
    const struct {
        const char* name;
        httplib::Request made;
        int status;
        const char* words;
    } cases[] = {
        {"malformed JSON", request("POST", "/v1/similar", "{not json", json_type), 400, "malformed JSON"},
        {"number out of range", request("POST", "/v1/similar", R"({"fingerprint": 1e999999})", json_type), 400,
         "malformed JSON"},
        {"no fingerprint", request("POST", "/v1/similar", "[1, 2]", json_type), 400, "\"fingerprint\""},
        {"fingerprint not base64", request("POST", "/v1/similar", R"({"fingerprint": "@@@"})", json_type), 400,
         "base64"},
        {"fingerprint that does not decode",
         request("POST", "/v1/compare",
                 json{{"a", encode_base64(std::vector<std::uint8_t>{'B', 1, 'j'})}, {"b", "x"}}.dump(), json_type),
         400, "\"a\""},
        {"item out of range", request("GET", "/v1/items/999"), 404, "no item"},
        {"item not a number", request("GET", "/v1/items/x1"), 404, "no item x1"},
        {"no such endpoint", request("GET", "/v1/nothing"), 404, "no such endpoint"},
        {"method not allowed", request("DELETE", "/v1/items"), 405, "POST"},
        {"body on a route that takes none", request("GET", "/v1/stats", "{}", json_type), 413, "takes no body"},
        {"two lengths", two_lengths, 400, "Content-Length"},
        {"another Host", other_host, 421, "Host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [status, refusal] = answer(c.made);
        EXPECT_EQ(status, c.status) << refusal;
        // An answer without an "error" text gives an empty string here, in which the words are not
        // found, so the case fails.
        EXPECT_NE(refusal.value("error", "").find(c.words), std::string::npos) << refusal;
    }
    EXPECT_EQ(service_.stats.server_errors(), 0U);
    // Taken from the table's size, so a new row is counted by itself as long as its status is a
    // client error.
    EXPECT_EQ(service_.stats.client_errors(), std::size(cases));
    // Refusing a bad request is the client's matter: it is counted, but not told through the fail
    // callback.
    EXPECT_TRUE(failures_.empty());
}

// A journal that cannot be written: the client is refused, and the failure
// is told with its reason and counted as the server's.
TEST_F(ServeApi, AFailureIsToldAndCountedAsAServerError) {
    const std::string fingerprint = encode_base64(serialized(record_of(input(41), "y").view()));
    // The limit on file size holds for the whole process, so the old one is kept and put back
    // right after the single request that needs it.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // A write past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that the service can handle.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // Starts from the saved values so that only the soft limit is lowered; with the hard limit
    // untouched, the process may raise it again.
    struct rlimit tight = saved;
    tight.rlim_cur = 8;  // the journal's header alone is longer: no entry fits
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const auto [status, refusal] = post_json("/v1/items", {{"fingerprint", fingerprint}, {"path", "y"}});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The signal comes back after the limit: in the other order a write in between could still
    // kill the process.
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(status, 500) << refusal;
    EXPECT_EQ(service_.stats.server_errors(), 1U);
    ASSERT_EQ(failures_.size(), 1U);
    EXPECT_NE(failures_[0].find("POST /v1/items"), std::string::npos) << failures_[0];
    EXPECT_NE(failures_[0].find("journal"), std::string::npos) << failures_[0];
    const auto [stats_status, stats] = answer(request("GET", "/v1/stats"));
    ASSERT_EQ(stats_status, 200);
    EXPECT_EQ(stats["server_errors"], 1);
    // An item whose entry could not be written must not count as added, or it would be lost on the
    // next start.
    EXPECT_EQ(stats["added"], 0);
}

// A handler that throws (here its body cannot be read): answered 500, not
// a bare one, and told with the request and the reason, and counted.
TEST_F(ServeApi, AHandlerThatThrowsIsToldAndCounted) {
    httplib::Request made = request("POST", "/v1/items", "{}", "application/json");
    // The first function reads a plain body and throws; the second, for multipart bodies, has to
    // be supplied but is not what this JSON request calls for.
    const httplib::ContentReader failing(
        [](const httplib::ContentReceiver&) -> bool { throw std::runtime_error("the disk is on fire"); },
        [](const httplib::MultipartContentHeader&, const httplib::ContentReceiver&) { return false; });
    httplib::Response response;
    dispatch(service_, made, response, failing);
    EXPECT_EQ(response.status, 500);
    // The client gets a general message only; the exception's text goes to the fail callback,
    // checked next.
    EXPECT_EQ(json::parse(response.body, nullptr, false), (json{{"error", "internal error"}}));
    EXPECT_EQ(failures_, std::vector<std::string>{"POST /v1/items: the disk is on fire"});
    EXPECT_EQ(service_.stats.server_errors(), 1U);
    EXPECT_EQ(service_.collection.added(), 0U);
}

// A read token reads and is refused on the one route that writes, before the
// body is read; a write token adds; no token or another is 401.
TEST_F(ServeApi, ReadTokensReadAndWriteTokensAdd) {
    auto tokens = Tokens::parse("read reader-token-0123456789\nwrite writer-token-0123456789\n");
    ASSERT_TRUE(tokens) << tokens.error();
    // Set after SetUp, which leaves the service without tokens; that is why the other tests can
    // send no Authorization header.
    service_.tokens = std::move(tokens).value();
    const std::string fingerprint = encode_base64(serialized(record_of(input(41), "x").view()));
    const std::string add = json{{"fingerprint", fingerprint}, {"path", "added/x"}}.dump();
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        const char* authorization;
        int status;
    };
    // A known token with too narrow a scope gets 403, while a missing, shortened or wrongly
    // presented one gets 401. The API description is open without a token.
    const std::vector<Case> cases = {
        {"GET", "/v1/stats", "", "Bearer reader-token-0123456789", 200},
        {"POST", "/v1/similar", bytes_text(input(2)), "Bearer reader-token-0123456789", 200},
        {"POST", "/v1/items", add, "Bearer reader-token-0123456789", 403},
        {"POST", "/v1/items", add, "", 401},
        {"POST", "/v1/items", add, "Bearer writer-token-012345678", 401},
        {"POST", "/v1/items", add, "writer-token-0123456789", 401},
        {"POST", "/v1/items", add, "Bearer writer-token-0123456789", 201},
        {"GET", "/v1/openapi.json", "", "", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.authorization);
        httplib::Request made =
            request(c.method, c.path, c.body, std::string(c.path) == "/v1/items" ? "application/json" : "");
        // An empty entry in the table stands for no header at all, not for a header with an empty
        // value.
        if (*c.authorization != '\0') made.set_header("Authorization", c.authorization);
        EXPECT_EQ(answer(std::move(made)).first, c.status);
    }
    // Three of the refused rows came from no valid token and one from a read token; just the row
    // expecting 201 may have added its item.
    EXPECT_EQ(service_.collection.added(), 1U);
    EXPECT_TRUE(failures_.empty());
}

// A file in chunks gives the fingerprint of the same file sent with its
// length, held in memory or past 1 MiB in a temporary file, and is refused
// once it passes the limit.
TEST_F(ServeApi, AFileInChunksIsTheFileWithItsLength) {
    // 3 MiB, equal to the largest size in the list below, so a body of exactly the limit has to be
    // accepted.
    service_.max_body = 3 << 20;
    // The sizes lie on both sides of the change from memory to a temporary file: 1048576 bytes is
    // the last held in memory, 1048577 the first past it.
    for (const std::size_t size :
         {std::size_t{700}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> bytes = testing::make_input("text:9:" + std::to_string(size));
        const auto [status, whole] = answer(request("POST", "/v1/hash", bytes_text(bytes)));
        ASSERT_EQ(status, 200) << whole;
        httplib::Request chunked = request("POST", "/v1/hash", bytes_text(bytes));
        // Without a length the service cannot know the size in advance. The body stays plain
        // bytes, with no chunk framing, since no socket is involved.
        chunked.headers.erase("Content-Length");
        chunked.set_header("Transfer-Encoding", "chunked");
        const auto [chunked_status, in_chunks] = answer(std::move(chunked));
        ASSERT_EQ(chunked_status, 200) << in_chunks;
        // Compares the whole JSON answer, so every member must be the same for both ways of
        // sending.
        EXPECT_EQ(in_chunks, whole);
    }
    // One byte over the limit, 3145729 in all. No header gives this away, so the refusal has to
    // come from counting the bytes as they are read.
    httplib::Request over = request("POST", "/v1/hash", std::string((3 << 20) + 1, 'z'));
    over.headers.erase("Content-Length");
    over.set_header("Transfer-Encoding", "chunked");
    const auto [status, refusal] = answer(std::move(over));
    EXPECT_EQ(status, 413) << refusal;
    EXPECT_TRUE(failures_.empty());
}

}  // namespace
}  // namespace quorvelin::serve
