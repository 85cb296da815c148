// Stands in for the phone program in tests: records each invocation and plays the step "ask"
// for `tarnwick ask ...` (else "other"), as standin_play.h describes, under
// TARNWICK_STANDIN_RECORD and TARNWICK_STANDIN_SCRIPT.
#include <string_view>

#include "standin_play.h"

int main(int argc, char** argv) {
  const bool ask = argc > 1 && std::string_view(argv[1]) == "ask";
  return standin::play(argc, argv, "TARNWICK_STANDIN_RECORD", "TARNWICK_STANDIN_SCRIPT",
                       ask ? "ask" : "other");
}
