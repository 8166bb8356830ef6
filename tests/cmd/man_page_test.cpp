// The man page and the commands' own -h listings cannot drift apart: every
// subcommand that `tarnwell -h` lists (whoever added it) has a section in
// docs/man/tarnwell.1.scd, that section describes exactly the flags its -h
// lists, and a default the listing states is the one the page states.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/flags.h"
#include "cmd/cmd_testutil.h"

namespace cmdtest {
namespace {

const std::string kManPage = std::string(ORVANE_TESTDATA) + "/../../docs/man/tarnwell.1.scd";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

RunResult Tarnwell(std::vector<std::string> args) {
  RunSpec spec;
  spec.program = TarnwellPath();
  spec.args = std::move(args);
  return Run(spec);
}

// The subcommands, from the top-level usage.
std::vector<std::string> Subcommands() {
  RunResult r = Tarnwell({"-h"});
  std::vector<std::string> out;
  bool on = false;
  static const std::regex entry(R"(^\t([a-z][a-z0-9-]*)\s)");
  for (const std::string& l : Lines(r.err)) {
    if (l == "The commands are:") on = true;
    std::smatch m;
    if (on && std::regex_search(l, m, entry)) out.push_back(m[1]);
  }
  return out;
}

// A flag's default as a listing or the page states it, or "" when none is
// stated in the plain "(default X)" / "Default: X." form.
using Flags = std::map<std::string, std::string>;

// The flags of `tarnwell CMD -h`: "  -name [type]" then the usage line,
// which ends in "(default X)" when the default is not zero.
Flags HelpFlags(const std::string& cmd) {
  RunResult r = Tarnwell({cmd, "-h"});
  EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
  Flags out;
  static const std::regex flag(R"(^  -([a-z0-9-]+)( \S+)?$)");
  static const std::regex def(R"re(\(default "?([^":][^"]*?)"?\)$)re");
  const std::vector<std::string> lines = Lines(r.err);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, flag)) continue;
    std::string d;
    std::smatch dm;
    if (i + 1 < lines.size() && std::regex_search(lines[i + 1], dm, def)) d = dm[1];
    out[m[1]] = d;
  }
  return out;
}

// The flags described in the page's section "## CMD ...": entries whose
// term line starts with "*-name*" (every "*-name*" on it: one entry may
// describe two flags) and whose text follows indented, with the
// "Default: X." of that text.
Flags PageFlags(const std::vector<std::string>& page, const std::string& cmd, bool* found) {
  Flags out;
  *found = false;
  static const std::regex flag(R"(\*-([a-z0-9-]+)\*)");
  static const std::regex def(R"(Default:\s+\*?([^*.\s][^*]*?)\*?\.(\s|$))");
  std::vector<std::string> current;
  std::string text;
  auto finish = [&] {
    std::smatch dm;
    const std::string d = std::regex_search(text, dm, def) ? std::string(dm[1]) : "";
    for (const std::string& name : current) out[name] = d;
    current.clear();
    text.clear();
  };
  for (size_t i = 0; i < page.size(); ++i) {
    const std::string& l = page[i];
    if (l.rfind("#", 0) == 0) {
      if (*found) break;
      *found = l == "## " + cmd || l.rfind("## " + cmd + " ", 0) == 0;
      continue;
    }
    if (!*found) continue;
    if (l.rfind("*-", 0) == 0 && i + 1 < page.size() && page[i + 1].rfind("\t", 0) == 0) {
      finish();
      for (std::sregex_iterator m(l.begin(), l.end(), flag), end; m != end; ++m) current.push_back((*m)[1]);
    } else if (!current.empty() && !l.empty() && l[0] == '\t') {
      text += l.substr(1) + " ";
    } else {
      finish();  // the entry's indented text has ended
    }
  }
  finish();
  return out;
}

// Durations compare by value: the page writes 1m where a listing prints 1m0s.
bool SameDefault(const std::string& page, const std::string& help) {
  if (page == help) return true;
  auto a = base::ParseDuration(page), b = base::ParseDuration(help);
  return a && b && *a == *b;
}

TEST(ManPage, AgreesWithEverySubcommandsHelp) {
  auto text = base::ReadFileString(kManPage);
  ASSERT_TRUE(text) << text.error();
  const std::vector<std::string> page = Lines(*text);
  const std::vector<std::string> commands = Subcommands();
  ASSERT_GE(commands.size(), 8u) << "tarnwell -h lists too few commands to be parsed right";
  for (const std::string& cmd : commands) {
    bool found = false;
    const Flags fromPage = PageFlags(page, cmd, &found);
    EXPECT_TRUE(found) << "the man page has no section \"## " << cmd << "\"";
    if (!found) continue;
    const Flags fromHelp = HelpFlags(cmd);
    for (const auto& [name, def] : fromHelp) {
      auto it = fromPage.find(name);
      if (it == fromPage.end()) {
        ADD_FAILURE() << "tarnwell " << cmd << " -" << name << " is not in the man page";
      } else if (!def.empty()) {
        EXPECT_TRUE(SameDefault(it->second, def))
            << "the default of tarnwell " << cmd << " -" << name << ": page " << it->second << ", -h " << def;
      }
    }
    for (const auto& [name, def] : fromPage) {
      EXPECT_TRUE(fromHelp.count(name)) << "the man page describes tarnwell " << cmd << " -" << name
                                        << ", which its -h does not list";
    }
  }
}

// Values outside the range a listing states are usage errors, refused before
// the replica is touched (it does not exist here), 0 included where 0 is
// not in the range.
TEST(ManPage, FlagValuesOutsideTheStatedRangeAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"verify", "-parallel", "0", "/nonexistent"}, "tarnwell verify: -parallel must be between 1 and 64"},
      {{"verify", "-parallel", "65", "/nonexistent"}, "tarnwell verify: -parallel must be between 1 and 64"},
      {{"ls", "-level", "-1", "/nonexistent"}, "tarnwell ls: -level must be between 0 and 9"},
      {{"ls", "-level", "10", "/nonexistent"}, "tarnwell ls: -level must be between 0 and 9"},
  };
  for (const Case& c : cases) {
    RunResult r = Tarnwell(c.args);
    EXPECT_EQ(r.status, 2) << c.message << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace cmdtest
