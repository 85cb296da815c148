// The fixed-order JSON bodies the server writes for its tools and peers.
//
// Every string is written with quote_json_text, numbers in plain decimal, booleans as
// true/false; members typed "JSON" below are already-serialised JSON spliced in unchanged.
// Members appear exactly in the order of the fields; optional members are written only when
// present, in their place. The writers cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmara {

struct MessageBody {
  std::uint64_t id = 0;
  std::string from;
  std::int64_t at = 0;
  std::string body;
};
// {"id":..,"from":..,"at":..,"body":..}
std::string write_message(const MessageBody& message);
// {"messages":[..],"held":..,"unread":..,"cursor":<JSON>}
std::string write_message_list(std::span<const MessageBody> messages, std::int64_t held,
                               std::int64_t unread, std::string_view cursor_json);
// {"messages":[..]}
std::string write_message_list_bodies(std::span<const MessageBody> messages);

// {"scheme":..,"subject":..,"proof":..}
std::string write_proof(std::string_view scheme, std::string_view subject, std::string_view proof);

struct DirectoryLineBody {
  std::string number;
  std::string bcid;
  std::string name;
  std::string kind;
  std::string seat;
  std::optional<std::string> proven_by_json;  // a proof body
};
// {"number":..,"bcid":..,"name":..,"kind":..,"seat":..[,"proven_by":<JSON>]}
std::string write_directory_line(const DirectoryLineBody& line);

// {"token":..,"hash":..,"row":..,"expires_at":..}
std::string write_mint_reply(std::string_view token, std::string_view hash, std::uint64_t row,
                             std::int64_t expires_at);
// {"hash":..} and {"line":..}
std::string write_revoke_by_hash(std::string_view hash);
std::string write_revoke_by_line(std::string_view line);

// {"table":..,"since":..,"root":..,"rows":[<JSON>,..]}; since is null when none was sent.
std::string write_table_pull_reply(std::string_view table, std::optional<std::string_view> since,
                                   std::string_view root, std::span<const std::string> rows_json);
// {"chassis":..,"since":..,"root":..,"rows":[<JSON>,..]}; since is null when none was sent.
std::string write_chart_pull_reply(std::string_view chassis, std::optional<std::string_view> since,
                                   std::string_view root, std::span<const std::string> rows_json);

struct HealthBody {
  std::string server;
  std::string version;
  std::string chassis;
  std::string role;
  std::string edition;
  std::string wire;
  std::string product;
};
// The frame's structured content when a handler gives none: for a refusal
// {"error":..,"tool":..,"chassis":..,"role":..}, for a card
// {"tool":..,"chassis":..,"role":..,"body":..,"change":..}.
std::string write_refusal_object(std::string_view error, std::string_view tool,
                                 std::string_view chassis, std::string_view role);
std::string write_card_object(std::string_view tool, std::string_view chassis,
                              std::string_view role, std::string_view body,
                              std::string_view change);

// {"ok":true,"server":..,"version":..,"chassis":..,"role":..,"edition":..,"wire":..,"product":..}
std::string write_health(const HealthBody& health);

// {"addr":..,"bytes":..,"rc":..,"store":..,"head":..}
std::string write_stored_object(std::string_view addr, std::uint64_t bytes, std::int64_t rc,
                                std::string_view store, std::string_view head);

}  // namespace velmara
