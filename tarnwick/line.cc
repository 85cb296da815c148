/*
 * Renders a bcid as lowercase hex through the wire library's encoder.
 */
#include "tarnwick/line.h"

#include "wire/text.h"

namespace tarnwick {

std::string bcid_hex(const Bcid& bcid) { return wire::hex_lower(bcid); }

}  // namespace tarnwick
