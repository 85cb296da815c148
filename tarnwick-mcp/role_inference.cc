#include "tarnwick-mcp/role_inference.h"

namespace tarnwick_mcp {

// This build keeps no dns table, so `phonebook` resolves nowhere; a chassis on which it does
// not resolve is a spoke.
velmara::Role infer_role() { return velmara::Role::kSpoke; }

}  // namespace tarnwick_mcp
