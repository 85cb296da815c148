/*
 * Holds the fixed catalogue of built-in tools and turns it into the JSON that tools/list serves.
 * Each tool is an Entry naming a static Property array. input_schema turns that array into a JSON
 * object schema, except for phone_enroll, whose nested schema is built by hand. Compile-time
 * checks tie kEntries to kCatalogueOrder, so the two must change together. The exported predicates
 * only test membership in the name arrays of the header and do not consult kEntries.
 */
#include "tarnwick-mcp/catalogue.h"

#include <algorithm>
#include <span>

namespace tarnwick_mcp {
namespace {

// One top-level argument of a tool. type is written as the JSON schema type, and description is
// written beside it.
struct Property {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  // Defaults to false, so a three-field initializer below declares an optional argument.
  bool required = false;
};

struct Entry {
  std::string_view name;
  std::string_view description;
  // Points into one of the static arrays below; an empty {} gives a tool that takes no arguments.
  std::span<const Property> properties;
};

constexpr Property kCash[] = {
    {"line", "string", "cash command line", true},
};
constexpr Property kPhoneDir[] = {
    {"all", "boolean", "include capless agent history"},
};
constexpr Property kPhoneWhois[] = {
    {"query", "string", "number | name | bcid", true},
};
constexpr Property kPhoneText[] = {
    {"to", "string", "recipient number or name", true},
    {"body", "string", "the text", true},
};
constexpr Property kPhoneInbox[] = {
    {"who", "string", "number | name (default: this seat)"},
    {"all", "boolean", "true = the whole hold, not just unread"},
    {"since", "number", "only texts newer than this message id"},
};
constexpr Property kPhoneRead[] = {
    {"id", "number", "message id shown by phone_inbox", true},
};
constexpr Property kPhoneCall[] = {
    {"to", "string", "recipient number or name", true},
    {"body", "string", "why you are calling", true},
};
constexpr Property kPhoneSubscribe[] = {
    {"source", "string", "the line (name or number) to hear", true},
};
constexpr Property kPhoneUnsubscribe[] = {
    {"source", "string", "the line to mute", true},
};
constexpr Property kPhoneAsk[] = {
    {"business", "string", "business or table name, e.g. chores", true},
    {"question", "string", "the question", true},
};
constexpr Property kPoolAsk[] = {
    {"question", "string", "question over the admitted guest pool", true},
};
constexpr Property kDeskJob[] = {
    {"prompt", "string", "the work order", true},
    {"as", "string", "the henchman's identity (default <line>-henchman)"},
    {"model", "string", "claude-sonnet-5 (default) | claude-opus-5 | claude-haiku-4-5-20251001"},
    {"hands", "boolean", "grant tools (a long turn)"},
    {"cwd", "string", "working directory"},
    {"ceiling_s", "number", "seconds before the desk stops it"},
};
constexpr Property kChassisRun[] = {
    {"cmd", "string", "program", true},
    {"args", "array", "arguments"},
    {"cwd", "string", "working directory"},
    {"timeout_s", "number", "seconds (default 120)"},
};
constexpr Property kMcpMount[] = {
    {"name", "string", "namespace (letters, digits, - _)", true},
    {"cmd", "string", "program", true},
    {"args", "array", "arguments"},
};
constexpr Property kMcpUnmount[] = {
    {"name", "string", "namespace", true},
};
constexpr Property kPoolAdmit[] = {
    {"text", "string", "public fact text", true},
    {"topic", "string", "retrieval topic", true},
    {"source", "string", "source note", true},
};
constexpr Property kCapMint[] = {
    {"line", "string", "the line the cap presents (guest defaults to guest)"},
    {"plan", "string", "guest | tarnwick | cell | fleet | client | user"},
    {"scope", "string", "space | our | my"},
    {"ttl_h", "number", "hours until expiry (default 24)"},
    {"label", "string", "a name for the revoke ledger"},
    {"for_bcid", "string", "required proven identity for every non-guest plan"},
    {"single_use", "boolean", "spend after the first tools/call session"},
};
constexpr Property kDnxPull[] = {
    {"since", "string", "the mero root of the dns.qrm you hold (omit for every row)"},
};
constexpr Property kTablePull[] = {
    {"table", "string", "dns | plans | livery", true},
    {"since", "string", "the mero root you hold (omit for every row)"},
};
constexpr Property kRmmRead[] = {
    {"chassis", "string", "the patient (omit for this box; another name is refused)"},
};
constexpr Property kRmmHistory[] = {
    {"chassis", "string", "the patient (omit for this box)"},
    {"since", "string", "the mero root of the rmm.qrm you hold (omit for every row)"},
};
constexpr Property kCapRevoke[] = {
    {"hash", "string", "sha256 hex of the cap (from the mint receipt)"},
    {"line", "string", "revoke every live cap on this line"},
};

// Named once so that the entry below and the special case in input_schema cannot drift apart.
constexpr std::string_view kPhoneEnroll = "phone_enroll";
constexpr std::string_view kPhoneEnrollDescription =
    "ENRÔLER. Enroll one proven identity as a LINE before cap_mint. Authority only; admin gem.";

// phone_enroll's schema is not of the common shape and is built by phone_enroll_schema; its
// entry here carries only the description.
constexpr Entry kEntries[] = {
    {"cash",
     "CASH 3.0. One line: <domain>.<verb> [args], read <addr> [a:b], or help [domain]. Door "
     "arguments use --key value pairs; chassis.run maps its first positional to cmd and the "
     "remainder to args.",
     kCash},
    {"phone_dir",
     "ANNUAIRE. The QuillOS phone book. Capless agent lines are hidden by default; all:true "
     "includes durable history. structuredContent carries hidden_count.",
     kPhoneDir},
    {"phone_whois", "QUI EST-CE. Resolve a number, name or BCID to one line.", kPhoneWhois},
    {"phone_text",
     "TEXTO. Send a TEXT to a line (the default verb). Refused at the sender if the line does "
     "not exist; nothing is held. The sender is always this seat's own presented line.",
     kPhoneText},
    {"phone_inbox",
     "BOÎTE. What is NEW for a line (default: this seat) — the texts past its read cursor, "
     "marked would-inject vs held-only. Reading is the ack: the read cursor advances to the "
     "highest id rendered. all:true for the whole hold, since:<id> for a window. "
     "structuredContent carries held/unread/cursor, so a poll costs no bodies. The DELIVERY "
     "cursor (the seat's hook) is untouched.",
     kPhoneInbox},
    {"phone_read",
     "LIRE. Read one held text by id in full. Advances the read cursor to that id (reading is "
     "the ack); the delivery cursor is untouched.",
     kPhoneRead},
    {"phone_call",
     "APPEL. Place a CALL: the rare verb that wakes a seat. A call for text-sized news is a "
     "ledger offense; use phone_text.",
     kPhoneCall},
    {"phone_subscribe",
     "ABONNER. Subscribe this seat to a line: its texts will inject into your context on "
     "delivery instead of being held.",
     kPhoneSubscribe},
    {"phone_unsubscribe", "DÉSABONNER. Stop hearing a line; its texts are held only.",
     kPhoneUnsubscribe},
    {"phone_ask",
     "STANDARD. Ask a business's switchboard (a table with a phone line, e.g. chores) a "
     "question; a henchman answers from its rows through the desk and texts you the answer.",
     kPhoneAsk},
    {"pool_ask",
     "JARDIN. Answer only from admitted guest-pool.qrm rows; outside questions receive a typed "
     "refusal.",
     kPoolAsk},
    {"desk_job",
     "COMMISSION. Raise a henchman: file a one-shot on this chassis's resident desk (orvaned "
     "--job) with its own identity, wait for the answer. Never a child of the seat.",
     kDeskJob},
    {"chassis_seats",
     "RECENSEMENT. The chassis censuses its own seats, environments and one-shots (harrow "
     "seats) with findings.",
     {}},
    {"chassis_run",
     "EXÉCUTION. Run a program on this chassis; stdout, stderr and rc returned and billed. "
     "Fleet plan only.",
     kChassisRun},
    {"fleet_show",
     "LA FLOTTE. The live target x surface x lane matrix (waymark fleet.show), cached, never "
     "probes.",
     {}},
    {"mcp_mount",
     "MONTER. Eat another MCP server: spawn it over stdio and serve its tools as <name>_<tool>.",
     kMcpMount},
    {"mcp_unmount", "DÉMONTER. Release a mounted MCP server.", kMcpUnmount},
    {"mcp_mounts", "LES MONTURES. Mounted MCP servers and their tool counts.", {}},
    {kPhoneEnroll, kPhoneEnrollDescription, {}},
    {"pool_admit",
     "ADMETTRE. Admit one pre-scanned fact to guest-pool.qrm. Authority only; socketed house "
     "writers.",
     kPoolAdmit},
    {"cap_mint",
     "FRAPPER. Mint a bearer capability for a LINE under a plan and scope. Non-guest plans "
     "require for_bcid; guest caps have no proven identity and can hold only pool_ask. The "
     "token is returned once.",
     kCapMint},
    {"dnx_pull",
     "RÉPLIQUE. The dns.qrm rows this caller lacks since the mero root it holds, so a spoke "
     "resolves the phonebook against a replica it PULLED instead of a copy somebody pushed. "
     "Authority only.",
     kDnxPull},
    {"table_pull",
     "RÉPLIQUE. The same verb over the replica allow-list: dns, plans, livery. Phone tables are "
     "never pullable. Authority only.",
     kTablePull},
    {"rmm_read",
     "RÉGLAGE. The chassis doctor's chart NOW: the latest row per subject of THIS box's "
     "rmm.qrm, the table Calibra writes. A chassis verb — a name that is not this box is "
     "refused, never proxied; at the hub ask <site>.rmm_read.",
     kRmmRead},
    {"rmm_history",
     "RÉGLAGE. The chart's HISTORY: every rmm.qrm row since the mero root you hold, so a reader "
     "that holds a root asks only for what moved. Same chassis rule as rmm_read.",
     kRmmHistory},
    {"cap_revoke",
     "RÉVOQUER. Revoke one cap by its hash, or every cap on a line (the identity-revocation "
     "path). Never by token. Authority only; admin gem.",
     kCapRevoke},
};

// Adding or removing a tool fails to compile until kEntries and kCatalogueOrder agree in length.
static_assert(std::size(kEntries) == kCatalogueOrder.size());

// Runs only at compile time: entry i must carry exactly the name at position i of kCatalogueOrder,
// so tools/list order can be taken from either array.
consteval bool entries_follow_catalogue_order() {
  for (std::size_t i = 0; i < kCatalogueOrder.size(); ++i) {
    if (kEntries[i].name != kCatalogueOrder[i]) return false;
  }
  return true;
}
static_assert(entries_follow_catalogue_order());

// A linear scan of the 26 entries. The pointer refers to static storage, and an unknown name gives
// nullptr.
const Entry* find_entry(std::string_view name) {
  for (const Entry& e : kEntries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Exact, case-sensitive match over any of the fixed name arrays in the header.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every schema node starts as {"type": type}; callers add description, enum or properties to it.
wire::JsonValue typed(std::string_view type) {
  wire::JsonValue v = wire::JsonValue::object();
  v.add("type", type);
  return v;
}

// The views are copied into the JSON array in the order given.
wire::JsonValue string_array(std::initializer_list<std::string_view> items) {
  wire::JsonValue a = wire::JsonValue::array();
  for (std::string_view item : items) a.push(item);
  return a;
}

// phone_enroll takes a nested object, which the flat Property table cannot express. name, kind and
// proven_by are required, seat is optional, and inside proven_by all three of scheme, subject and
// proof are required. kind and scheme are each limited to the listed values.
wire::JsonValue phone_enroll_schema() {
  wire::JsonValue kind = typed("string");
  kind.add("enum", string_array({"human", "agent", "module", "table", "persona"}));
  wire::JsonValue scheme = typed("string");
  scheme.add("enum", string_array({"m365", "coffer", "bcid", "oidc"}));

  wire::JsonValue proof_properties = wire::JsonValue::object();
  proof_properties.add("scheme", std::move(scheme))
      .add("subject", typed("string"))
      .add("proof", typed("string"));
  wire::JsonValue proven_by = typed("object");
  proven_by
      .add("description",
           "identity evidence; proof is the verification receipt address (the raiser's cap "
           "hash for bcid)")
      .add("properties", std::move(proof_properties))
      .add("required", string_array({"scheme", "subject", "proof"}));

  wire::JsonValue properties = wire::JsonValue::object();
  properties.add("name", typed("string"))
      .add("kind", std::move(kind))
      .add("seat", typed("string"))
      .add("proven_by", std::move(proven_by));
  // Yields {"type":"object","properties":{...},"required":[...]}, the same outer shape that
  // input_schema gives every other tool.
  wire::JsonValue schema = typed("object");
  schema.add("properties", std::move(properties))
      .add("required", string_array({"name", "kind", "proven_by"}));
  return schema;
}

// Checks the name before the properties, so phone_enroll's empty properties span is never read.
wire::JsonValue input_schema(const Entry& entry) {
  if (entry.name == kPhoneEnroll) return phone_enroll_schema();
  wire::JsonValue properties = wire::JsonValue::object();
  wire::JsonValue required = wire::JsonValue::array();
  // For cash this gives properties {"line":{"type":"string","description":"cash command line"}}
  // and required ["line"]. A tool with no properties still gets an empty properties object and an
  // empty required array.
  for (const Property& p : entry.properties) {
    wire::JsonValue property = typed(p.type);
    property.add("description", p.description);
    properties.add(std::string(p.name), std::move(property));
    // required lists names in their Property array order and holds only those flagged true.
    if (p.required) required.push(p.name);
  }
  wire::JsonValue schema = typed("object");
  schema.add("properties", std::move(properties)).add("required", std::move(required));
  return schema;
}

}  // namespace

// Covers peer_mint and peer_revoke too, which have no catalogue entry, so catalogue_entry gives
// null for them even though is_known_tool accepts them.
bool is_gem(std::string_view name) { return contains(kGems, name); }

bool is_table_listed(std::string_view name) { return contains(kTableListedTools, name); }

// Every one of the 26 catalogue names passes here: cap_mint and cap_revoke through is_gem, and the
// five named tools explicitly. peer_mint and peer_revoke pass as gems.
bool is_known_tool(std::string_view name) {
  return is_table_listed(name) || is_gem(name) || name == "cash" || name == "table_pull" ||
         name == "dnx_pull" || name == "rmm_read" || name == "rmm_history";
}

wire::JsonValue catalogue_entry(std::string_view name) {
  const Entry* entry = find_entry(name);
  // A default-constructed JsonValue is what the header documents as null for an unknown name.
  if (!entry) return wire::JsonValue();
  wire::JsonValue out = wire::JsonValue::object();
  out.add("name", entry->name)
      .add("description", entry->description)
      .add("inputSchema", input_schema(*entry));
  return out;
}

// Descriptions open with the title and a full stop followed by a space ("CASH 3.0. One
// line" gives "CASH 3.0").
std::string_view default_title(std::string_view name) {
  // The view points into the static description, so it stays valid for the whole program. An
  // unknown name gives an empty view.
  const Entry* entry = find_entry(name);
  if (!entry) return {};
  std::string_view d = entry->description;
  // Only a full stop followed by a space ends the title, so the dot inside "3.0" is passed over. A
  // description with no such stop is returned whole as its title.
  std::size_t stop = d.find(". ");
  return stop == std::string_view::npos ? d : d.substr(0, stop);
}

}  // namespace tarnwick_mcp
