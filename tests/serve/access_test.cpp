// The tokens of a token file and their scopes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "serve/access.hpp"

namespace quorvelin::serve {
namespace {

// Both tokens have 23 characters, above the minimum of 16 that the malformed cases below rely on.
constexpr const char* READER = "reader-token-0123456789";
constexpr const char* WRITER = "writer-token-0123456789";

TEST(Tokens, EachLineGivesATokenAndItsScope) {
    struct Case {
        const char* what;
        std::string text;
        // Pairs of a token to look up and the scope expected for it; nullopt means that the file
        // does not grant the token at all.
        std::vector<std::pair<std::string, std::optional<Scope>>> asked;
    };
    const std::vector<Case> cases = {
        // The file of a single token that servers have always read: a write token.
        {"one bare token", std::string(WRITER) + "\n", {{WRITER, Scope::Write}, {READER, std::nullopt}}},
        {"one bare token without a line end", WRITER, {{WRITER, Scope::Write}}},
        {"scopes, comments, blank lines and CRLF",
         std::string("# readers\r\nread ") + READER + "\r\n\n  write\t" + WRITER + "  \n",
         {{READER, Scope::Read}, {WRITER, Scope::Write}}},
        {"the same token twice takes the wider scope",
         std::string("read ") + WRITER + "\nwrite " + WRITER + "\n",
         {{WRITER, Scope::Write}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto tokens = Tokens::parse(c.text);
        ASSERT_TRUE(tokens) << tokens.error();
        for (const auto& [given, scope] : c.asked) EXPECT_EQ(tokens->scope_of(given), scope) << given;
    }
}

// The lookup takes the whole token exactly: one character fewer or more, an empty string, another
// letter case, or the header's or the file's leading word included must find nothing.
TEST(Tokens, NearMissesAreNoToken) {
    const auto tokens = Tokens::parse(std::string("read ") + READER + "\n" + WRITER + "\n");
    ASSERT_TRUE(tokens) << tokens.error();
    const std::string writer = WRITER;
    for (const std::string& given :
         {writer.substr(0, writer.size() - 1), writer + "x", std::string(), "Bearer " + writer,
          std::string("read ") + READER, std::string("WRITER-TOKEN-0123456789")}) {
        EXPECT_EQ(tokens->scope_of(given), std::nullopt) << given;
    }
}

TEST(Tokens, MalformedFilesAreRefusedWithTheLine) {
    struct Case {
        std::string text;
        std::string words;
    };
    // A lone "read" is taken as a bare token of four characters, which is why the error expected
    // for it is about length and not about a token missing after the scope.
    const std::vector<Case> cases = {
        {"", "no token"},
        {"# only a comment\n\n", "no token"},
        {"short\n", "line 1"},
        {std::string("# ok\nadmin ") + WRITER + "\n", "line 2"},
        {std::string("read ") + READER + " extra\n", "spaces"},
        {std::string("read\n"), "at least 16"},
        {std::string("write token\x01-0123456789\n"), "control"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto tokens = Tokens::parse(c.text);
        ASSERT_FALSE(tokens);
        // Only a part of the message is looked for, so its wording may change around these words.
        EXPECT_NE(tokens.error().find(c.words), std::string::npos) << tokens.error();
    }
}

}  // namespace
}  // namespace quorvelin::serve
