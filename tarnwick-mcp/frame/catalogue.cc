#include "tarnwick-mcp/frame/catalogue.h"

#include <algorithm>
#include <span>

#include "tarnwick-mcp/frame/cash_entry.h"
#include "tarnwick-mcp/tools/caps/cap_tools.h"
#include "tarnwick-mcp/tools/chassis/chassis_tools.h"
#include "tarnwick-mcp/tools/desk/desk.h"
#include "tarnwick-mcp/tools/mount/mount_tools.h"
#include "tarnwick-mcp/tools/phone/phone_tools.h"
#include "tarnwick-mcp/tools/pool/pool.h"
#include "tarnwick-mcp/tools/replication/replication_tools.h"

namespace tarnwick_mcp {
namespace {

using velmara::Plan;

constexpr SchemaProperty kCash[] = {
    {"line", "string", "cash command line", true},
};
constexpr SchemaProperty kPhoneDir[] = {
    {"all", "boolean", "include capless agent history"},
};
constexpr SchemaProperty kPhoneWhois[] = {
    {"query", "string", "number | name | bcid", true},
};
constexpr SchemaProperty kPhoneText[] = {
    {"to", "string", "recipient number or name", true},
    {"body", "string", "the text", true},
};
constexpr SchemaProperty kPhoneInbox[] = {
    {"who", "string", "number | name (default: this seat)"},
    {"all", "boolean", "true = the whole hold, not just unread"},
    {"since", "number", "only texts newer than this message id"},
};
constexpr SchemaProperty kPhoneRead[] = {
    {"id", "number", "message id shown by phone_inbox", true},
};
constexpr SchemaProperty kPhoneCall[] = {
    {"to", "string", "recipient number or name", true},
    {"body", "string", "why you are calling", true},
};
constexpr SchemaProperty kPhoneSubscribe[] = {
    {"source", "string", "the line (name or number) to hear", true},
};
constexpr SchemaProperty kPhoneUnsubscribe[] = {
    {"source", "string", "the line to mute", true},
};
constexpr SchemaProperty kPhoneAsk[] = {
    {"business", "string", "business or table name, e.g. chores", true},
    {"question", "string", "the question", true},
};
constexpr SchemaProperty kPoolAsk[] = {
    {"question", "string", "question over the admitted guest pool", true},
};
constexpr SchemaProperty kDeskJob[] = {
    {"prompt", "string", "the work order", true},
    {"as", "string", "the henchman's identity (default <line>-henchman)"},
    {"model", "string", "claude-sonnet-5 (default) | claude-opus-5 | claude-haiku-4-5-20251001"},
    {"hands", "boolean", "grant tools (a long turn)"},
    {"cwd", "string", "working directory"},
    {"ceiling_s", "number", "seconds before the desk stops it"},
};
constexpr SchemaProperty kChassisRun[] = {
    {"cmd", "string", "program", true},
    {"args", "array", "arguments"},
    {"cwd", "string", "working directory"},
    {"timeout_s", "number", "seconds (default 120)"},
};
constexpr SchemaProperty kMcpMount[] = {
    {"name", "string", "namespace (letters, digits, - _)", true},
    {"cmd", "string", "program", true},
    {"args", "array", "arguments"},
};
constexpr SchemaProperty kMcpUnmount[] = {
    {"name", "string", "namespace", true},
};
constexpr SchemaProperty kPoolAdmit[] = {
    {"text", "string", "public fact text", true},
    {"topic", "string", "retrieval topic", true},
    {"source", "string", "source note", true},
};
constexpr SchemaProperty kCapMint[] = {
    {"line", "string", "the line the cap presents (guest defaults to guest)"},
    {"plan", "string", "guest | tarnwick | cell | fleet | client | user"},
    {"scope", "string", "space | our | my"},
    {"ttl_h", "number", "hours until expiry (default 24)"},
    {"label", "string", "a name for the revoke ledger"},
    {"for_bcid", "string", "required proven identity for every non-guest plan"},
    {"single_use", "boolean", "spend after the first tools/call session"},
};
constexpr SchemaProperty kDnxPull[] = {
    {"since", "string", "the mero root of the dns.qrm you hold (omit for every row)"},
};
constexpr SchemaProperty kTablePull[] = {
    {"table", "string", "dns | plans | livery", true},
    {"since", "string", "the mero root you hold (omit for every row)"},
};
constexpr SchemaProperty kRmmRead[] = {
    {"chassis", "string", "the patient (omit for this box; another name is refused)"},
};
constexpr SchemaProperty kRmmHistory[] = {
    {"chassis", "string", "the patient (omit for this box)"},
    {"since", "string", "the mero root of the rmm.qrm you hold (omit for every row)"},
};
constexpr SchemaProperty kCapRevoke[] = {
    {"hash", "string", "sha256 hex of the cap (from the mint receipt)"},
    {"line", "string", "revoke every live cap on this line"},
};

constexpr std::string_view kPhoneEnrollDescription =
    "ENRÔLER. Enroll one proven identity as a LINE before cap_mint. Authority only; admin gem.";

wire::JsonValue typed(std::string_view type) {
  wire::JsonValue v = wire::JsonValue::object();
  v.add("type", type);
  return v;
}

wire::JsonValue string_array(std::initializer_list<std::string_view> items) {
  wire::JsonValue a = wire::JsonValue::array();
  for (std::string_view item : items) a.push(item);
  return a;
}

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
  wire::JsonValue schema = typed("object");
  schema.add("properties", std::move(properties))
      .add("required", string_array({"name", "kind", "proven_by"}));
  return schema;
}

constexpr ToolEntry kCatalogue[] = {
    {.name = "cash",
     .description =
         "CASH 3.0. One line: <domain>.<verb> [args], read <addr> [a:b], or help [domain]. Door "
         "arguments use --key value pairs; chassis.run maps its first positional to cmd and the "
         "remainder to args.",
     .properties = kCash,
     .handler = cash_tool,
     .plan_order = 0,
     .plans = {Plan::kFleet, Plan::kCash}},
    {.name = "phone_dir",
     .description =
         "ANNUAIRE. The QuillOS phone book. Capless agent lines are hidden by default; all:true "
         "includes durable history. structuredContent carries hidden_count.",
     .properties = kPhoneDir,
     .handler = phone_dir_tool,
     .table_listed = true,
     .plan_order = 3,
     .plans = {Plan::kTarnwick, Plan::kCell, Plan::kFleet, Plan::kClient, Plan::kUser}},
    {.name = "phone_whois",
     .description = "QUI EST-CE. Resolve a number, name or BCID to one line.",
     .properties = kPhoneWhois,
     .handler = phone_whois_tool,
     .table_listed = true,
     .plan_order = 4,
     .plans = {Plan::kTarnwick, Plan::kCell, Plan::kFleet, Plan::kClient, Plan::kUser}},
    {.name = "phone_text",
     .description =
         "TEXTO. Send a TEXT to a line (the default verb). Refused at the sender if the line does "
         "not exist; nothing is held. The sender is always this seat's own presented line.",
     .properties = kPhoneText,
     .handler = phone_text_tool,
     .table_listed = true,
     .plan_order = 5,
     .plans = {Plan::kTarnwick, Plan::kCell, Plan::kFleet, Plan::kClient, Plan::kUser}},
    {.name = "phone_inbox",
     .description =
         "BOÎTE. What is NEW for a line (default: this seat) — the texts past its read cursor, "
         "marked would-inject vs held-only. Reading is the ack: the read cursor advances to the "
         "highest id rendered. all:true for the whole hold, since:<id> for a window. "
         "structuredContent carries held/unread/cursor, so a poll costs no bodies. The DELIVERY "
         "cursor (the seat's hook) is untouched.",
     .properties = kPhoneInbox,
     .handler = phone_inbox_tool,
     .table_listed = true,
     .plan_order = 6,
     .plans = {Plan::kTarnwick, Plan::kCell, Plan::kFleet, Plan::kClient, Plan::kUser}},
    {.name = "phone_read",
     .description =
         "LIRE. Read one held text by id in full. Advances the read cursor to that id (reading is "
         "the ack); the delivery cursor is untouched.",
     .properties = kPhoneRead,
     .handler = phone_read_tool,
     .table_listed = true,
     .plan_order = 7,
     .plans = {Plan::kTarnwick, Plan::kCell, Plan::kFleet, Plan::kClient, Plan::kUser}},
    {.name = "phone_call",
     .description =
         "APPEL. Place a CALL: the rare verb that wakes a seat. A call for text-sized news is a "
         "ledger offense; use phone_text.",
     .properties = kPhoneCall,
     .handler = phone_call_tool,
     .table_listed = true,
     .plan_order = 8,
     .plans = {Plan::kTarnwick, Plan::kFleet},
     .voiceless = {Plan::kGuest, Plan::kCell, Plan::kCash}},
    {.name = "phone_subscribe",
     .description =
         "ABONNER. Subscribe this seat to a line: its texts will inject into your context on "
         "delivery instead of being held.",
     .properties = kPhoneSubscribe,
     .handler = phone_subscribe_tool,
     .table_listed = true,
     .plan_order = 9,
     .plans = {Plan::kTarnwick, Plan::kCell, Plan::kFleet, Plan::kClient, Plan::kUser}},
    {.name = "phone_unsubscribe",
     .description = "DÉSABONNER. Stop hearing a line; its texts are held only.",
     .properties = kPhoneUnsubscribe,
     .handler = phone_unsubscribe_tool,
     .table_listed = true,
     .plan_order = 10,
     .plans = {Plan::kTarnwick, Plan::kCell, Plan::kFleet, Plan::kClient, Plan::kUser}},
    {.name = "phone_ask",
     .description =
         "STANDARD. Ask a business's switchboard (a table with a phone line, e.g. chores) a "
         "question; a henchman answers from its rows through the desk and texts you the answer.",
     .properties = kPhoneAsk,
     .handler = phone_ask_tool,
     .table_listed = true,
     .plan_order = 11,
     .plans = {Plan::kTarnwick, Plan::kCell, Plan::kFleet, Plan::kClient, Plan::kUser}},
    {.name = "pool_ask",
     .description =
         "JARDIN. Answer only from admitted guest-pool.qrm rows; outside questions receive a typed "
         "refusal.",
     .properties = kPoolAsk,
     .handler = pool_ask_tool,
     .table_listed = true,
     .plan_order = 13,
     .plans = {Plan::kGuest, Plan::kFleet}},
    {.name = "desk_job",
     .description =
         "COMMISSION. Raise a henchman: file a one-shot on this chassis's resident desk (orvaned "
         "--job) with its own identity, wait for the answer. Never a child of the seat.",
     .properties = kDeskJob,
     .handler = desk_job_tool,
     .table_listed = true,
     .plan_order = 15,
     .plans = {Plan::kCell, Plan::kFleet}},
    {.name = "chassis_seats",
     .description =
         "RECENSEMENT. The chassis censuses its own seats, environments and one-shots (harrow "
         "seats) with findings.",
     .handler = chassis_seats_tool,
     .table_listed = true,
     .plan_order = 16,
     .plans = {Plan::kCell, Plan::kFleet}},
    {.name = "chassis_run",
     .description =
         "EXÉCUTION. Run a program on this chassis; stdout, stderr and rc returned and billed. "
         "Fleet plan only.",
     .properties = kChassisRun,
     .handler = chassis_run_tool,
     .table_listed = true,
     .plan_order = 17,
     .plans = {Plan::kFleet}},
    {.name = "fleet_show",
     .description =
         "LA FLOTTE. The live target x surface x lane matrix (waymark fleet.show), cached, never "
         "probes.",
     .handler = fleet_show_tool,
     .table_listed = true,
     .plan_order = 18,
     .plans = {Plan::kCell, Plan::kFleet, Plan::kClient}},
    {.name = "mcp_mount",
     .description = "MONTER. Eat another MCP server: spawn it over stdio and serve its tools as "
                    "<name>_<tool>.",
     .properties = kMcpMount,
     .handler = mcp_mount_tool,
     .table_listed = true,
     .plan_order = 19,
     .plans = {Plan::kFleet}},
    {.name = "mcp_unmount",
     .description = "DÉMONTER. Release a mounted MCP server.",
     .properties = kMcpUnmount,
     .handler = mcp_unmount_tool,
     .table_listed = true,
     .plan_order = 20,
     .plans = {Plan::kFleet}},
    {.name = "mcp_mounts",
     .description = "LES MONTURES. Mounted MCP servers and their tool counts.",
     .handler = mcp_mounts_tool,
     .table_listed = true,
     .plan_order = 21,
     .plans = {Plan::kFleet, Plan::kClient}},
    {.name = "phone_enroll",
     .description = kPhoneEnrollDescription,
     .custom_schema = phone_enroll_schema,
     .handler = phone_enroll_tool,
     .gem = true,
     .table_listed = true,
     .serving_role = velmara::Role::kAuthority,
     .plan_order = 12},
    {.name = "pool_admit",
     .description =
         "ADMETTRE. Admit one pre-scanned fact to guest-pool.qrm. Authority only; socketed house "
         "writers.",
     .properties = kPoolAdmit,
     .handler = pool_admit_tool,
     .gem = true,
     .table_listed = true,
     .serving_role = velmara::Role::kAuthority,
     .plan_order = 14},
    {.name = "cap_mint",
     .description =
         "FRAPPER. Mint a bearer capability for a LINE under a plan and scope. Non-guest plans "
         "require for_bcid; guest caps have no proven identity and can hold only pool_ask. The "
         "token is returned once.",
     .properties = kCapMint,
     .handler = cap_mint_tool,
     .gem = true,
     .serving_role = velmara::Role::kAuthority},
    {.name = "dnx_pull",
     .description =
         "RÉPLIQUE. The dns.qrm rows this caller lacks since the mero root it holds, so a spoke "
         "resolves the phonebook against a replica it PULLED instead of a copy somebody pushed. "
         "Authority only.",
     .properties = kDnxPull,
     .handler = dnx_pull_tool,
     .serving_role = velmara::Role::kAuthority,
     .plan_order = 22,
     .plans = {Plan::kFleet}},
    {.name = "table_pull",
     .description = "RÉPLIQUE. The same verb over the replica allow-list: dns, plans, livery. "
                    "Phone tables are "
                    "never pullable. Authority only.",
     .properties = kTablePull,
     .handler = table_pull_tool,
     .serving_role = velmara::Role::kAuthority,
     .plan_order = 23,
     .plans = {Plan::kFleet}},
    {.name = "rmm_read",
     .description =
         "RÉGLAGE. The chassis doctor's chart NOW: the latest row per subject of THIS box's "
         "rmm.qrm, the table Calibra writes. A chassis verb — a name that is not this box is "
         "refused, never proxied; at the hub ask <site>.rmm_read.",
     .properties = kRmmRead,
     .handler = rmm_read_tool,
     .plan_order = 1,
     .plans = {Plan::kFleet}},
    {.name = "rmm_history",
     .description = "RÉGLAGE. The chart's HISTORY: every rmm.qrm row since the mero root you hold, "
                    "so a reader "
                    "that holds a root asks only for what moved. Same chassis rule as rmm_read.",
     .properties = kRmmHistory,
     .handler = rmm_history_tool,
     .plan_order = 2,
     .plans = {Plan::kFleet}},
    {.name = "cap_revoke",
     .description =
         "RÉVOQUER. Revoke one cap by its hash, or every cap on a line (the identity-revocation "
         "path). Never by token. Authority only; admin gem.",
     .properties = kCapRevoke,
     .handler = cap_revoke_tool,
     .gem = true,
     .serving_role = velmara::Role::kAuthority},
    // The hub's gems: never listed, no handler of their own. When socketed for the caller they
    // pass the access step and reach the mounted-tool path like any name that names no mount.
    {.name = "peer_mint",
     .handler = mounted_tool,
     .listed = false,
     .gem = true,
     .serving_role = velmara::Role::kHub},
    {.name = "peer_revoke",
     .handler = mounted_tool,
     .listed = false,
     .gem = true,
     .serving_role = velmara::Role::kHub},
};

constexpr std::size_t kListedCount = 26;

consteval bool listed_entries_come_first() {
  for (std::size_t i = 0; i < std::size(kCatalogue); ++i) {
    if (kCatalogue[i].listed != (i < kListedCount)) return false;
  }
  return true;
}
static_assert(listed_entries_come_first());

consteval bool names_are_unique() {
  for (std::size_t i = 0; i < std::size(kCatalogue); ++i) {
    for (std::size_t j = i + 1; j < std::size(kCatalogue); ++j) {
      if (kCatalogue[i].name == kCatalogue[j].name) return false;
    }
  }
  return true;
}
static_assert(names_are_unique());

// Plan lists are built in plan_order; two tools never share a place.
consteval bool plan_orders_are_distinct() {
  for (std::size_t i = 0; i < std::size(kCatalogue); ++i) {
    for (std::size_t j = i + 1; j < std::size(kCatalogue); ++j) {
      if (kCatalogue[i].plan_order >= 0 && kCatalogue[i].plan_order == kCatalogue[j].plan_order) {
        return false;
      }
    }
  }
  return true;
}
static_assert(plan_orders_are_distinct());

// Entries sorted by plan_order, those without a place left out. The catalogue is fixed, so the
// order is worked out once (every effective plan reads it).
const std::vector<const ToolEntry*>& in_plan_order() {
  static const std::vector<const ToolEntry*> kOrdered = [] {
    std::vector<const ToolEntry*> out;
    for (const ToolEntry& e : kCatalogue) {
      if (e.plan_order >= 0) out.push_back(&e);
    }
    std::ranges::sort(out, {}, &ToolEntry::plan_order);
    return out;
  }();
  return kOrdered;
}

wire::JsonValue input_schema(const ToolEntry& entry) {
  if (entry.custom_schema != nullptr) return entry.custom_schema();
  wire::JsonValue properties = wire::JsonValue::object();
  wire::JsonValue required = wire::JsonValue::array();
  for (const SchemaProperty& p : entry.properties) {
    wire::JsonValue property = typed(p.type);
    property.add("description", p.description);
    properties.add(std::string(p.name), std::move(property));
    if (p.required) required.push(p.name);
  }
  wire::JsonValue schema = typed("object");
  schema.add("properties", std::move(properties)).add("required", std::move(required));
  return schema;
}

}  // namespace

std::span<const ToolEntry> catalogue() { return kCatalogue; }

const ToolEntry* find_tool(std::string_view name) {
  for (const ToolEntry& e : kCatalogue) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

ToolHandler routed_handler(const ToolEntry* entry) {
  return entry == nullptr ? mounted_tool : entry->handler;
}

std::vector<std::string_view> table_listed_tools() {
  std::vector<std::string_view> out;
  for (const ToolEntry* e : in_plan_order()) {
    if (e->table_listed) out.push_back(e->name);
  }
  return out;
}

std::vector<std::string_view> plan_order_tools(velmara::Plan plan) {
  std::vector<std::string_view> out;
  for (const ToolEntry* e : in_plan_order()) {
    if (e->plans.has(plan)) out.push_back(e->name);
  }
  return out;
}

wire::JsonValue catalogue_entry(const ToolEntry& entry) {
  wire::JsonValue out = wire::JsonValue::object();
  out.add("name", entry.name)
      .add("description", entry.description)
      .add("inputSchema", input_schema(entry));
  return out;
}

const std::string& catalogue_entry_text(const ToolEntry& entry) {
  static const std::vector<std::string> kTexts = [] {
    std::vector<std::string> texts;
    texts.reserve(std::size(kCatalogue));
    for (const ToolEntry& e : kCatalogue) texts.push_back(wire::json_write(catalogue_entry(e)));
    return texts;
  }();
  return kTexts[static_cast<std::size_t>(&entry - std::begin(kCatalogue))];
}

std::string_view default_title(const ToolEntry& entry) {
  std::string_view d = entry.description;
  std::size_t stop = d.find(". ");
  return stop == std::string_view::npos ? d : d.substr(0, stop);
}

}  // namespace tarnwick_mcp
