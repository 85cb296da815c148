// The guest pool: guest-pool.qrm, a small append-only table of public facts in the chassis
// root, which any line holding pool_ask may question (a guest capability holds nothing else),
// and into which a socketed writer on the authority admits facts with pool_admit.
//
//   pool_ask    answers only from admitted rows: the rows sharing the most pool words with the
//               question (JARDIN card, the facts as structured content). A question without
//               pool words, a table that is missing, unreadable or lacks fact_id/text/topic,
//               and a question no row covers are all one refusal, "outside the guest pool".
//   pool_admit  scans the fact for credentials, addresses and the names of machines and lines,
//               then appends one row (ADMETTRE card). Every refusal is "pool-admission-refused:
//               {detail}" with a one-word detail, except the "not this role: …" of a server
//               without the directory. A refused admission leaves the table as it was, absent
//               when it was absent; any store failure is the detail "pool-store", its cause
//               going to standard error only.
//
// The word set, the scan and the ranking are pure functions of what they are given (the scan
// is handed the names of the chassis and of the lines), so they may be called from any thread
// and on any bytes; invalid UTF-8 is never an error. The handlers run on the request's thread,
// open the table for the one operation and hold nothing between calls; they wait on nothing
// outside the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qrm-core/schema.h"
#include "tarnwick-mcp/screen/text_screen.h"  // occurs_as_word, the whole-word rule of the scan
#include "tarnwick-mcp/tool/tool_handler.h"

namespace tarnwick_mcp {

inline constexpr std::string_view kGuestPoolTable = "guest-pool.qrm";
inline constexpr std::uint64_t kGuestPoolRows = 1024;  // room made when the table is created

// fact_id (FIXED_TEXT 64), text, topic, admitted_by (TEXT), admitted_at (TIMESTAMP64, scale 6),
// source (TEXT); none nullable.
[[nodiscard]] std::vector<qrm::FieldSpec> guest_pool_fields();

// The pool words of a text, sorted by their bytes, each once: the text split at every byte
// that is not an ASCII letter or digit (so every non-ASCII character separates words), ASCII
// letters lower-cased, pieces shorter than 3 bytes and the 18 stop words ("the", "and", …,
// "have") dropped. Every word is therefore 3 or more bytes of [a-z0-9].
using PoolWords = std::vector<std::string>;
[[nodiscard]] PoolWords pool_words(std::string_view text);

// The admission scan: the name of the first finding, or nothing when the text may be admitted.
// In this order:
//   "credential-shape"  a word "pw", "token", "secret" or "password" in the text lower-cased
//                       (full Unicode lower-casing) and split as pool words are, without their
//                       length limit and stop list; or the lower-cased text holds "private key";
//   then, token by token (the text split at Unicode white space, each token trimmed of
//   " ' ( ) , ; [ ] { } at both ends), the first of:
//   "credential-shape"  a token of 8 or more bytes with an ASCII lower-case letter, an ASCII
//                       upper-case letter, an ASCII digit and one of + / =;
//   "ipv4"              a token of at most 15 bytes that is four decimal numbers 0-255 joined by
//                       dots (zero-padded numbers such as 010 count: they are still read as an
//                       address, by people and by the parsers that take them as octal);
//   "mac"               a token that splits at ':', or else at '-', into exactly six parts of
//                       exactly two hexadecimal digits;
//   "chassis-name"      one of chassis_names occurs as a whole word (occurs_as_word, trimmed,
//                       ASCII letters compared lower-cased, no ASCII letter or digit either side);
//   "line-name"         one of line_names occurs as a whole word.
[[nodiscard]] std::optional<std::string_view> admission_finding(
    std::string_view text, std::span<const std::string> chassis_names,
    std::span<const std::string> line_names);

// One row of the pool as pool_ask answers it.
struct PoolFact {
  std::string fact_id;
  std::string text;
  std::string topic;

  friend bool operator==(const PoolFact&, const PoolFact&) = default;
};

// A row that qualifies for a question: overlap is the number of the question's pool words the
// row shares, row_words the number of pool words of the row ("{topic} {text}").
struct ScoredFact {
  PoolFact fact;
  std::size_t overlap = 0;
  std::size_t row_words = 0;
};

// The row scored against the question's words, when it qualifies: 4 × overlap ≥ the number of
// the question's words (so an empty question qualifies nothing, and a question of five to eight
// words needs two shared words).
[[nodiscard]] std::optional<ScoredFact> score_fact(const PoolWords& question, PoolFact fact);

// The answer to a question from its qualifying rows (given in table order): the rows of the
// largest overlap, those with fewer row words first, then by fact_id's bytes; rows equal in all
// three keep their table order.
[[nodiscard]] std::vector<PoolFact> best_facts(std::vector<ScoredFact> qualifying);

// The handlers (tool/tool_handler.h). pool_admit acts only where the server holds the directory
// (state.directory, the authority); the frame has already applied the serving role and the
// gem's socket check.
[[nodiscard]] HandlerResult pool_ask_tool(const ToolCall& call);
[[nodiscard]] HandlerResult pool_admit_tool(const ToolCall& call);

}  // namespace tarnwick_mcp
