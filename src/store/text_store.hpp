#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/record.hpp"
#include "driver/engine.hpp"

namespace quorvelin {

// One line of a text store: a tag, the serialised fingerprint in base64 and
// the escaped path, separated by single spaces. "qv2" lines hold banded
// fingerprints (what hash writes), "qv1" lines plain ones (hash --plain,
// and every earlier version). "qv3" lines hold a banded fingerprint and the
// code fingerprint of the same executable, each in base64, then the path:
// hash writes them for files with code, so a store of other files reads as
// it always has.
inline constexpr std::string_view CODE_TAG = "qv3";
inline constexpr std::string_view BANDED_TAG = "qv2";
inline constexpr std::string_view PLAIN_TAG = "qv1";

std::string format_stored_line(const RecordView& record);

// Parses one line (without its line feed). Refuses what no generation
// makes, such as a plain fingerprint with an entropy profile over 130
// bytes, whose comparison could take a second.
Expected<Record, std::string> parse_stored_line(std::string_view line);

// A fingerprint's serialised bytes (banded or plain, told apart by their
// first byte), or the same in base64, checked as a stored line's are.
Expected<Record, std::string> record_of_serialized(std::span<const std::uint8_t> bytes, std::string path);
Expected<Record, std::string> record_of_base64(std::string_view text, std::string path);
// A serialised fingerprint, banded or plain as its first byte says, with
// the checks a stored line's gets (the companion Python package's door).
Expected<Record, std::string> decode_record(std::span<const std::uint8_t> bytes, std::string path);

// True when text starts like a text store.
bool looks_stored(std::string_view text);

// Every line of a text store, in order: each record, or the number of a
// line that is not one and why (only the first with stop_at_problem).
// Empty lines are skipped.
void parse_stored_text(std::string_view text, const std::function<void(Record&&)>& on_record,
                       const std::function<void(std::size_t line, const std::string& reason)>& on_problem,
                       bool stop_at_problem = false);

}  // namespace quorvelin
