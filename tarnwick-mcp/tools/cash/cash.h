// The cash command line: one line of words that reaches, through the one tool `cash`, the
// server's own tools under short "{domain}.{verb}" names, lookups in the chassis tables (the dnx
// domain), the tools of mounted MCP servers, and every other domain through the chassis's route
// program waymark. Every answer is kept in the chassis's object store under the SHA-256 of its
// bytes, so a long answer can be read back later in byte ranges with `read`.
//
// Two layers. The line's grammar (words, the arguments object built from them, the byte range
// of `read`, the fixed table of cash names, the cuts on a character boundary) is pure: it
// touches no table, file or process, links only wire (library tarnwick_mcp_cash_line), and may
// be called from any thread. Everything else (tarnwick_mcp_tools_cash) acts for the caller of
// the cash tool, on the request's thread.
//
// Waiting. chassis.run and the waymark route wait for their program up to kProgramTimeoutS; one
// still running then is left running under its own ceiling (chassis/run_program.h) and the
// command fails with the runner's time-out text. A mounted verb waits up to the mount's own
// exchange time-out (tarnwick-mcp/mounts/mounts.h). Each wait lets the door lock go
// (OutsideDoor) and holds no table writer across it.
//
// The object store is the directory `objects` of the chassis root; an object's name is the 64
// lowercase hexadecimal digits of the SHA-256 of its bytes. Objects are written once (under a
// temporary name in the same directory, flushed, then given their name without replacing
// anything) and never changed or removed, so a crash leaves either the whole object or none,
// plus perhaps a temporary file that nothing reads. Any process may store the same answer at
// the same time: one of them names it, the others find it named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick-mcp/tool/tool_handler.h"
#include "velmara-wire/refusal.h"
#include "wire/json.h"

namespace tarnwick_mcp {

// ---- The line's grammar (pure) -----------------------------------------------------------

// The line without surrounding white space, split at runs of Unicode white space. No quoting,
// no escaping: every word is one token. Bytes that are not UTF-8 belong to the word they stand
// in. Every word is non-empty and holds no Unicode white space.
std::vector<std::string> cash_words(std::string_view line);

// The arguments object for `tool` (or a mounted verb standing in its place) from the words
// after the first, left to right. A word that begins with "--" is a key: the rest of the word
// with every '-' turned into '_' ("--" alone is the key ""); the next word, whatever it looks
// like, is its value, and a key with no next word has the value "true". The value "true" is
// JSON true, any other a JSON string. Every other word is positional. Members: the keys in the
// order met, then, when there are positional words, one member for them (a name set twice keeps
// its first place and the later value, so no name appears twice):
// for chassis_run `cmd` (the first) and `args` (an array of the rest, possibly empty); for
// every other tool a single word as a string or several as an array of strings, named `id` for
// phone_read, `query` for phone_whois, `name` for mcp_unmount and `args` for the rest.
wire::JsonValue arguments_from_words(std::string_view tool, std::span<const std::string> words);

// The bytes [start, end) of an object of `length` bytes that the range word "a:b" names: start
// is min(a, length), end is min(b, length). Offsets are unsigned decimal; one too large for 64
// bits counts as the largest (it lies past any object). Failures: "range needs a:b" (no colon),
// "range start must be a byte offset", "range end must be a byte offset" (a part empty or not
// all digits; the parts are split at the first colon), "range end precedes start" (b < start).
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
[[nodiscard]] std::expected<ByteRange, std::string> parse_byte_range(std::string_view word,
                                                                     std::uint64_t length);

// Exactly 64 hexadecimal digits (either case).
bool is_object_address(std::string_view word);

// The fixed table of cash names: the tool a "{domain}.{verb}" name reaches, and the name of a
// tool. `cash` itself and every name outside the table have none.
std::optional<std::string_view> tool_of_cash_name(std::string_view name);
std::optional<std::string_view> cash_name_of(std::string_view tool);

// The longest prefix of text of at most max_bytes bytes that ends on a character boundary (a
// cut never splits a UTF-8 sequence; within bytes that are not UTF-8 it cuts at max_bytes).
std::string_view cut_on_character(std::string_view text, std::size_t max_bytes);

// What the card shows of an answer, and what the stored-object record heads it with.
inline constexpr std::size_t kCardBodyBytes = 1300;
inline constexpr std::size_t kRecordHeadBytes = 1536;
// The answer itself when it is at most kRecordHeadBytes long; else its cut followed by "…".
std::string record_head(std::string_view answer);

// ---- The object store --------------------------------------------------------------------

// The most bytes one `read` takes from an object (a range of a larger object can still be
// read); a read past it fails with kReadTooLarge.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{64} << 20;

// Stores the bytes unless an object of their address exists (it is never written again): the
// address. Failures: "create {directory}: {OS error}", "write {path}: {OS error}".
[[nodiscard]] std::expected<std::string, std::string> store_object(std::string_view bytes);

// `read {addr} [a:b]`, given the words after `read`: the bytes of the object (or of the range)
// decoded as UTF-8 with invalid sequences replaced. The object file is taken only if it is a
// regular file (a FIFO or device is refused without waiting on it), and at most kMaxReadBytes of
// it. Failures: "read needs an address", "read needs a 64-hex address", "read {addr}: {error}"
// (the OS error, "not a regular file", or the read limit's text), and the range's failures.
[[nodiscard]] std::expected<std::string, std::string> read_object(
    std::span<const std::string> words);

// ---- Commands ----------------------------------------------------------------------------

// What the cash tool needs of the frame, which links this library and not the other way round.
struct CashRoutes {
  // The handler tools/call routing gives the tool name (the mounted-tool handler for a name
  // outside the catalogue).
  ToolHandler (*handler)(std::string_view tool) = nullptr;
  // The socket check of a gem (which begins with the serving-role check) for the caller; none
  // for a tool that is no gem, or a gem the caller may run.
  std::optional<velmara::Refusal> (*gem_refusal)(const ToolCall& call,
                                                 std::string_view tool) = nullptr;
  // The table-listed tools, in their order.
  std::vector<std::string_view> (*table_listed_tools)() = nullptr;
};

// The time-out of chassis.run and of the waymark route, in seconds (chassis_run's default).
inline constexpr double kProgramTimeoutS = 120;

// A command's answer before it is stored: its text and exit code; the structured content it
// keeps (a dnx lookup's pull answer; otherwise the stored-object record is written); whether the
// call was billed already (a waymark line, or a called handler that billed itself).
struct CashAnswer {
  std::string text;
  std::int64_t rc = 0;
  std::optional<std::string> structured;
  bool already_billed = false;
};

// `help` and `help {domain}`: "domains: {names}" (sorted by bytes) or "{domain}: {verbs}", or
// "unknown domain: {domain}" (an answer, not a failure). The domains: the cash names of the
// caller's effective tools (and, under the cash plan, of the table-listed tools and rmm_read,
// rmm_history, dnx_pull, table_pull), dnx, every mount with its child's tools, and every
// non-empty domain of waymark.qrm's live rows (an unreadable table adds none).
[[nodiscard]] std::string cash_help(const ToolCall& call, const CashRoutes& routes,
                                    std::optional<std::string_view> domain);

// The dnx verbs, in their order: resolve, whois, api, crate.
std::span<const std::string_view> dnx_verbs();
// `dnx.{verb} [key]`: the live rows of the verb's table that match the key (resolve: dns.qrm
// by name; whois: tarnwick.qrm by cell_number, name or bcid, or by their digits; api:
// waymark.qrm by domain; crate: the last crates.qrm row of that crate). The text is
// "dnx.{verb} · {n} row(s) · root {root16}", the structured content the pull answer with the
// matching rows. Failures: "unknown dnx lookup: {verb}", the table read's texts.
[[nodiscard]] std::expected<CashAnswer, std::string> dnx_lookup(std::string_view verb,
                                                                std::string_view key);

// The cash tool: runs the line's command, stores its answer and answers the card
// "◇{addr16} · {bytes} byte(s) · rc {rc} · {store} · {line}" whose body is the answer's first
// kCardBodyBytes (cut on a character), with the stored-object record as structured content
// (a dnx lookup keeps its pull answer). A command that fails stores nothing; its failure is the
// error ("empty cash line", "cash line needs <domain>.<verb>, got '{word}'", those of the
// commands above, "cmd required", "spawn {cmd}: {error}", "unknown mounted verb
// {domain}.{verb}", "waymark spawn: {error}", a called handler's own error, and the store's).
[[nodiscard]] HandlerResult run_cash(const ToolCall& call, const CashRoutes& routes);

}  // namespace tarnwick_mcp
