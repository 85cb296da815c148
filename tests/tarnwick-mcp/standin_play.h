// What the stand-ins for the desk and the phone program share. Each invocation first appends
// one record, a line of JSON, to the file named by the stand-in's record variable:
//   {"pid":N,"args":[...],"cwd":"...","stdin":"...","TARNWICK_FROM":"..."|null,
//    "ORVANE_PHONE":"..."|null}
// (standard input is read to its end for it). Then it plays one step of the script in the
// directory named by its script variable, each file optional: waits until the file whose path
// {step}.hold holds exists (at most 60 s, then goes on), writes {step}.out to standard output
// and {step}.err to standard error byte for byte, and exits with the number in {step}.exit (0
// without it). Without the record variable, or when the record cannot be written, it exits 2.
#pragma once

#include <string_view>

namespace standin {

int play(int argc, char** argv, const char* record_variable, const char* script_variable,
         std::string_view step);

}  // namespace standin
