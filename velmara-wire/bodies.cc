/*
 * Turns the server's records into compact JSON object texts by chaining calls on a Body builder,
 * so members appear in exactly the order the calls are made. Body opens the brace, and each call
 * appends a "key":value pair, with a comma before every pair but the first. done() closes the
 * brace and hands back the text. Message lists are built by writing each message on its own with
 * write_message and then joining those texts into an array. Members passed in as JSON texts
 * (cursor, proven_by, rows) are copied in unchanged, so the caller must supply valid JSON for
 * them.
 */
#include "velmara-wire/bodies.h"

#include <string>
#include <vector>

#include "velmara-wire/body_builder.h"
#include "wire/json.h"

namespace velmara {

// For example, id 7, from "a", at -3 and body "hi" give {"id":7,"from":"a","at":-3,"body":"hi"},
// because at is written signed and from and body are quoted.
std::string write_message(const MessageBody& m) {
  return Body()
      .unsigned_number("id", m.id)
      .text("from", m.from)
      .signed_number("at", m.at)
      .text("body", m.body)
      .done();
}

namespace {

// Each message becomes its own object text so json_array can join them with commas. The reserve
// sizes the vector once for the whole span, and an empty span yields an empty vector, which
// json_array writes as [].
std::vector<std::string> written(std::span<const MessageBody> messages) {
  std::vector<std::string> out;
  out.reserve(messages.size());
  for (const MessageBody& m : messages) out.push_back(write_message(m));
  return out;
}

}  // namespace

// cursor_json is spliced as it stands, so passing "null" writes "cursor":null and passing an
// object text writes that object.
std::string write_message_list(std::span<const MessageBody> messages, std::int64_t held,
                               std::int64_t unread, std::string_view cursor_json) {
  return Body()
      .json_array("messages", written(messages))
      .signed_number("held", held)
      .signed_number("unread", unread)
      .json("cursor", cursor_json)
      .done();
}

// Writes only the messages member, with none of the held, unread or cursor members that
// write_message_list adds.
std::string write_message_list_bodies(std::span<const MessageBody> messages) {
  return Body().json_array("messages", written(messages)).done();
}

std::string write_proof(std::string_view scheme, std::string_view subject, std::string_view proof) {
  return Body().text("scheme", scheme).text("subject", subject).text("proof", proof).done();
}

std::string write_directory_line(const DirectoryLineBody& line) {
  Body b;
  b.text("number", line.number)
      .text("bcid", line.bcid)
      .text("name", line.name)
      .text("kind", line.kind)
      .text("seat", line.seat);
  // When proven_by_json is absent the member is left out entirely rather than written as null,
  // unlike since in the pull replies.
  if (line.proven_by_json) b.json("proven_by", *line.proven_by_json);
  return b.done();
}

std::string write_mint_reply(std::string_view token, std::string_view hash, std::uint64_t row,
                             std::int64_t expires_at) {
  return Body()
      .text("token", token)
      .text("hash", hash)
      .unsigned_number("row", row)
      .signed_number("expires_at", expires_at)
      .done();
}

std::string write_revoke_by_hash(std::string_view hash) { return Body().text("hash", hash).done(); }
std::string write_revoke_by_line(std::string_view line) { return Body().text("line", line).done(); }

// With since absent, text_or_null writes "since":null; with since "5" it writes "since":"5". Each
// rows_json entry must already be a JSON text.
std::string write_table_pull_reply(std::string_view table, std::optional<std::string_view> since,
                                   std::string_view root, std::span<const std::string> rows_json) {
  return Body()
      .text("table", table)
      .text_or_null("since", since)
      .text("root", root)
      .json_array("rows", rows_json)
      .done();
}

// Has the same shape as write_table_pull_reply, keyed by chassis instead of table.
std::string write_chart_pull_reply(std::string_view chassis, std::optional<std::string_view> since,
                                   std::string_view root, std::span<const std::string> rows_json) {
  return Body()
      .text("chassis", chassis)
      .text_or_null("since", since)
      .text("root", root)
      .json_array("rows", rows_json)
      .done();
}

std::string write_refusal_object(std::string_view error, std::string_view tool,
                                 std::string_view chassis, std::string_view role) {
  return Body()
      .text("error", error)
      .text("tool", tool)
      .text("chassis", chassis)
      .text("role", role)
      .done();
}

std::string write_card_object(std::string_view tool, std::string_view chassis,
                              std::string_view role, std::string_view body,
                              std::string_view change) {
  return Body()
      .text("tool", tool)
      .text("chassis", chassis)
      .text("role", role)
      .text("body", body)
      .text("change", change)
      .done();
}

std::string write_health(const HealthBody& h) {
  // ok goes through json() with the text true, so it appears as the bare boolean and not as the
  // quoted word.
  return Body()
      .json("ok", "true")
      .text("server", h.server)
      .text("version", h.version)
      .text("chassis", h.chassis)
      .text("role", h.role)
      .text("edition", h.edition)
      .text("wire", h.wire)
      .text("product", h.product)
      .done();
}

// bytes is written unsigned and rc signed, so a negative rc keeps its minus sign, e.g. "rc":-1.
std::string write_stored_object(std::string_view addr, std::uint64_t bytes, std::int64_t rc,
                                std::string_view store, std::string_view head) {
  return Body()
      .text("addr", addr)
      .unsigned_number("bytes", bytes)
      .signed_number("rc", rc)
      .text("store", store)
      .text("head", head)
      .done();
}

}  // namespace velmara
