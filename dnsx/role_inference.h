// Choosing the server's role when no --role decides.
#pragma once

#include "velmara-wire/enums.h"

namespace dnsx {

// authority when this chassis is where the dns name `phonebook` points, else spoke; never hub.
velmara::Role infer_role();

}  // namespace dnsx
