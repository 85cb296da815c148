// dns.qrm fixtures: a temporary chassis root and tables of name/value(/scope) rows.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dnsx::testing {

struct DnsRow {
  std::string name;
  std::string value;
  std::string scope;  // written only when the table has a scope column
  bool dead = false;  // tombstoned after the commit
};

// A fresh directory, removed with everything in it when the object dies.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates a table at path with text columns name, value and, when with_scope, scope, appends
// the rows in order and tombstones the dead ones. Fails the calling test on any store error.
void write_dns(const std::string& path, const std::vector<DnsRow>& rows, bool with_scope = false);

}  // namespace dnsx::testing
