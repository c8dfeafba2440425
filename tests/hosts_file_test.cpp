// The hosts file reader: whether a hosts file lists a name, as the system's
// resolvers read the file.

#include "platform/hosts_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HostsFileLists, ReadsAddressesNamesAliasesAndComments) {
  struct Row {
    std::string text;
    bool listed;  // lists "api.pardalox.test"
  };
  const std::vector<Row> rows = {
      {"127.0.0.1 api.pardalox.test\n", true},
      {"::1\tapi.pardalox.test", true},
      {"127.0.0.9 other.test api.pardalox.test alias.test\n", true},
      {"127.0.0.9 other.test alias.test api.pardalox.test", true},
      {"  127.0.0.9   API.Pardalox.TEST  \r\n", true},
      {"127.0.0.1 localhost\n# 127.0.0.9 api.pardalox.test\n", false},
      {"127.0.0.9 other.test # api.pardalox.test\n", false},
      {"127.0.0.9 other.test#api.pardalox.test\n", false},
      {"127.0.0.9 api.pardalox.test.example\n", false},
      {"127.0.0.9 pardalox.test\n", false},
      // The first field is an address, never a name.
      {"api.pardalox.test 127.0.0.9\n", false},
      {"not-an-address api.pardalox.test\n", false},
      {"", false},
      {"127.0.0.1 localhost\n\n\nfe80::1%lo api.pardalox.test", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(platform::HostsFileLists(row.text, "api.pardalox.test"), row.listed) << row.text;
  }
  EXPECT_FALSE(platform::HostsFileLists("127.0.0.1 localhost\n", ""));
}

}  // namespace
