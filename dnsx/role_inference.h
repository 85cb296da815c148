// Choosing the server's role when no --role decides.
#pragma once

#include <string>

#include "velmara-wire/enums.h"

namespace dnsx {

// The inferred role and the reason for it, in words for the operator's start-up line: where
// `phonebook` points and why that is or is not this chassis, or why nothing was looked at.
struct InferredRole {
  velmara::Role role = velmara::Role::kSpoke;
  std::string reason;
};

// authority when this chassis is where the dns name `phonebook` points, else spoke; never hub.
InferredRole infer_role_with_reason();
velmara::Role infer_role();

}  // namespace dnsx
