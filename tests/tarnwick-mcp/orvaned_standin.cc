// Stands in for the resident desk in tests: records each invocation and plays the step its
// command line asks for ("resident" for --resident, "poke" for --poke-verbs, "job" for --job,
// else "other"), as standin_play.h describes, under ORVANED_STANDIN_RECORD and
// ORVANED_STANDIN_SCRIPT.
#include <string_view>

#include "standin_play.h"

int main(int argc, char** argv) {
  std::string_view step = "other";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--resident") step = "resident";
    if (arg == "--poke-verbs") step = "poke";
    if (arg == "--job") step = "job";
  }
  return standin::play(argc, argv, "ORVANED_STANDIN_RECORD", "ORVANED_STANDIN_SCRIPT", step);
}
