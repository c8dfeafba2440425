// The hosts file reader: which addresses a hosts file lists for a name, as
// glibc's files module reads the file, whatever the pieces it comes in.

#include "platform/hosts_file.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Texts(const std::vector<boost::asio::ip::address>& addresses) {
  std::vector<std::string> texts;
  for (const auto& a : addresses) texts.push_back(a.to_string());
  return texts;
}

// The addresses listed for name, the text fed whole and one byte at a time.
std::vector<std::string> Listed(const std::string& text, const std::string& name) {
  platform::HostsFileScanner whole(name);
  whole.Feed(text);
  const std::vector<std::string> listed = Texts(whole.Finish());
  platform::HostsFileScanner bytes(name);
  for (const char c : text) bytes.Feed(std::string_view(&c, 1));
  EXPECT_EQ(Texts(bytes.Finish()), listed) << "fed byte by byte: " << text;
  return listed;
}

TEST(HostsFileScanner, ReadsAddressesNamesAliasesAndComments) {
  struct Row {
    std::string text;
    std::vector<std::string> listed;  // for "api.pardalox.test"
  };
  const std::vector<Row> rows = {
      {"127.0.0.1 api.pardalox.test\n", {"127.0.0.1"}},
      {"::1\tapi.pardalox.test", {"::1"}},
      {"127.0.0.9 other.test api.pardalox.test alias.test\n", {"127.0.0.9"}},
      {"127.0.0.9 other.test alias.test api.pardalox.test", {"127.0.0.9"}},
      {"  127.0.0.9   API.Pardalox.TEST  \r\n", {"127.0.0.9"}},
      // Every line that lists the name, in the file's order, the name twice
      // on a line counting once.
      {"0.0.0.0 api.pardalox.test\r\n::1 x api.pardalox.test API.pardalox.test\r\n127.0.0.1 localhost\r\n",
       {"0.0.0.0", "::1"}},
      {"127.0.0.1 localhost\n# 127.0.0.9 api.pardalox.test\n", {}},
      {"127.0.0.9 other.test # api.pardalox.test\n", {}},
      {"127.0.0.9 other.test#api.pardalox.test\n", {}},
      {"127.0.0.9#comment api.pardalox.test\n", {}},
      {"127.0.0.9 api.pardalox.test#comment\n", {"127.0.0.9"}},
      {"127.0.0.9 api.pardalox.test.example\n", {}},
      {"127.0.0.9 pardalox.test\n", {}},
      {"127.0.0.9 api.pardalox.tes\n", {}},
      // The first field is an address, never a name.
      {"api.pardalox.test 127.0.0.9\n", {}},
      {"not-an-address api.pardalox.test\n", {}},
      {"", {}},
      // glibc's files module ignores an address with a scope (inet_pton
      // refuses it).
      {"127.0.0.1 localhost\n\n\nfe80::1%lo api.pardalox.test", {}},
      {"fe80::1%eth0 api.pardalox.test\nfe80::1 api.pardalox.test\n", {"fe80::1"}},
  };
  for (const Row& row : rows) EXPECT_EQ(Listed(row.text, "api.pardalox.test"), row.listed) << row.text;
  EXPECT_EQ(Listed("127.0.0.1 localhost\n", ""), std::vector<std::string>{});
}

// No field is kept beyond what could still match: a line of any length, a
// name longer than the one asked for or an address field longer than any
// address is read past, and the next line still counts.
TEST(HostsFileScanner, LongFieldsAndLinesListNothingAndEndAtTheirLine) {
  const std::string longName = std::string(100000, 'a') + ".api.pardalox.test";
  const std::vector<std::string> lines = {
      "127.0.0.1 " + longName + "\n",
      "127.0.0.1 api.pardalox.test" + std::string(5000, 'x') + "\n",
      std::string(5000, '1') + " api.pardalox.test\n",
      "127.0.0.1 " + std::string(1000000, ' ') + "other.test\n",
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(Listed(line + "127.0.0.2 api.pardalox.test\n", "api.pardalox.test"),
              std::vector<std::string>{"127.0.0.2"})
        << line.substr(0, 40);
  }
  // A name that long is found too.
  EXPECT_EQ(Listed(lines[0], longName), std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
