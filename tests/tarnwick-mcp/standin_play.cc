#include "standin_play.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "wire/json.h"

namespace standin {
namespace {

// The upper bound on a .hold wait; once it passes, the step plays on.
constexpr auto kLongestHold = std::chrono::seconds(60);

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

wire::JsonValue variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? wire::JsonValue(value) : wire::JsonValue();
}

bool write_all(const std::string& bytes, std::FILE* to) {
  return std::fwrite(bytes.data(), 1, bytes.size(), to) == bytes.size() && std::fflush(to) == 0;
}

}  // namespace

int play(int argc, char** argv, const char* record_variable, const char* script_variable,
         std::string_view step) {
  const char* record_path = std::getenv(record_variable);
  if (record_path == nullptr) return 2;
  std::cin >> std::noskipws;
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  wire::JsonValue args = wire::JsonValue::array();
  for (int i = 1; i < argc; ++i) args.push(argv[i]);
  wire::JsonValue record = wire::JsonValue::object();
  record.add("pid", static_cast<std::int64_t>(::getpid()))
      .add("args", std::move(args))
      .add("cwd", std::filesystem::current_path().string())
      .add("stdin", input)
      .add("TARNWICK_FROM", variable("TARNWICK_FROM"))
      .add("ORVANE_PHONE", variable("ORVANE_PHONE"));
  {
    // Append mode lets every invocation that shares a record file add one line; the enclosing
    // block closes the file before the script plays.
    std::ofstream out(record_path, std::ios::binary | std::ios::app);
    if (!(out << wire::json_write(record) << '\n' << std::flush)) return 2;
  }

  const char* script = std::getenv(script_variable);
  if (script == nullptr) return 0;
  const std::filesystem::path base = std::filesystem::path(script) / std::string(step);
  auto file = [&](const char* suffix) { return read_file(base.string() + suffix); };
  // The .hold file holds a path, which is polled every 10 ms until it exists or the limit runs
  // out.
  if (auto hold = file(".hold")) {
    const auto until = std::chrono::steady_clock::now() + kLongestHold;
    while (!std::filesystem::exists(*hold) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!write_all(file(".out").value_or(""), stdout)) return 2;
  if (!write_all(file(".err").value_or(""), stderr)) return 2;
  // atoi turns non-numeric text into 0 and ignores a trailing line feed, so "3\n" exits with 3.
  return std::atoi(file(".exit").value_or("0").c_str());
}

}  // namespace standin
