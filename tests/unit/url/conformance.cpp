// url_conformance FILE...
// Runs URL test vectors in the web-platform-tests formats (urltestdata.json,
// toascii.json, percent-encoding.json) against the URL parser. Prints one line per
// failing case and ends with "N passed, M failed"; exits non-zero when M > 0.

#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace {

// Cases that fail only because Debian 12's ICU 72 implements Unicode 15.0 while the
// data follows a later Unicode version's IDNA mapping table. Keyed by input.
struct ExpectedFailure {
  std::string_view input;
  std::string_view reason;
};
constexpr std::string_view kUnicode16Mapping =
    "Unicode 16.0 IDNA mapping change, ICU 72 implements Unicode 15.0";
// Entries are matched by input text alone, so a vector with the same input but a different base
// also counts as expected.
constexpr ExpectedFailure kExpectedFailures[] = {
    {"look\u180Eout.net", "U+180E: disallowed before, ignored since Unicode 16.0"},
    {"look\u206Bout.net", "U+206B: disallowed before, ignored since Unicode 16.0"},
    {"\u04C0.com", "U+04C0: disallowed before, mapped since Unicode 16.0"},
    {"\U0002F868.com", "U+2F868: disallowed before, mapped to U+36FC since Unicode 16.0"},
    {"\u2183.com", "U+2183: disallowed before, mapped since Unicode 16.0"},
    {"\u1E9E.com", "U+1E9E: mapped to \"ss\" before, to U+00DF since Unicode 16.0"},
    {"\u1E9E.foo.com", "U+1E9E: mapped to \"ss\" before, to U+00DF since Unicode 16.0"},
};

// Searches the table in order. An empty view means the input is not listed, and entries with empty
// input can never match.
std::string_view expected_failure_reason(std::string_view input) {
  for (const auto& e : kExpectedFailures) {
    if (!e.input.empty() && e.input == input) return e.reason;
  }
  return {};
}

// Control and non-ASCII bytes escaped so that every report stays on one line.
std::string printable(std::string_view s) {
  // Escapes only bytes below 0x20, DEL and the backslash, each as \xHH. A tab becomes \x09 and a
  // backslash \x5C, so any backslash in a report starts an escape.
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || b == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Counts for the whole run. expected holds known failures, which never affect the exit code.
struct Tally {
  int passed = 0;
  int failed = 0;
  int expected = 0;
};

// Gathers the mismatches of one vector into a single line. finish must be called once at the end,
// since only it counts the case.
class Case {
 public:
  explicit Case(std::string label) : label_(std::move(label)) {}
  void check(std::string_view what, std::string_view expected, std::string_view actual) {
    if (expected != actual) {
      problems_ += " " + std::string(what) + ": expected \"" + printable(expected) + "\" got \"" +
                   printable(actual) + "\";";
    }
  }
  void problem(std::string_view text) { problems_ += " " + std::string(text) + ";"; }
  // An expected failure that now passes still counts as passed, and a note is printed for it.
  void finish(Tally& tally, std::string_view input) {
    const std::string_view reason = expected_failure_reason(input);
    if (problems_.empty()) {
      ++tally.passed;
      if (!reason.empty()) std::cout << "note: expected failure now passes: " << label_ << "\n";
    } else if (!reason.empty()) {
      ++tally.expected;
      std::cout << "expected failure (" << kUnicode16Mapping << "; " << reason << "): " << label_
                << ":" << problems_ << "\n";
    } else {
      ++tally.failed;
      std::cout << "FAIL " << label_ << ":" << problems_ << "\n";
    }
  }

 private:
  std::string label_;
  std::string problems_;
};

// Boost.JSON's as_string throws when the value is not a string, so a malformed vector stops the
// program.
std::string str(const boost::json::value& v) {
  return std::string(v.as_string().data(), v.as_string().size());
}

void run_url_case(const boost::json::object& o, Tally& tally) {
  const std::string input = str(o.at("input"));
  // A base that is absent or not a string, such as JSON null, means the input is parsed on its
  // own.
  const boost::json::value* base = o.if_contains("base");
  const bool has_base = base != nullptr && base->is_string();
  std::string label = "<" + printable(input) + ">";
  if (has_base) label += " against <" + printable(str(*base)) + ">";
  Case c(label);

  auto parsed =
      has_base ? ovik::parse_url(input, std::string_view(str(*base))) : ovik::parse_url(input);
  const boost::json::value* failure = o.if_contains("failure");
  // For a vector marked as a failure, only the parse outcome matters and no other members are
  // compared.
  if (failure != nullptr && failure->is_bool() && failure->as_bool()) {
    if (parsed) c.problem("expected failure, got \"" + printable(parsed->href()) + "\"");
    c.finish(tally, input);
    return;
  }
  if (!parsed) {
    c.problem("parse failed (" + parsed.error() + ")");
    c.finish(tally, input);
    return;
  }
  const ovik::Url& u = *parsed;
  // Members missing from the vector are skipped, so a partial vector is compared only on what it
  // lists.
  auto check = [&](const char* key, const std::string& actual) {
    if (const auto* v = o.if_contains(key); v != nullptr && v->is_string()) {
      c.check(key, str(*v), actual);
    }
  };
  check("href", u.href());
  check("protocol", u.protocol());
  check("username", u.username());
  check("password", u.password());
  check("host", u.host());
  check("hostname", u.hostname());
  check("port", u.port());
  check("pathname", u.pathname());
  check("search", u.search());
  check("hash", u.hash());
  check("origin", u.origin());
  // searchParams is checked by parsing the query as form data and serialising it again. A missing
  // query counts as empty.
  check("searchParams",
        ovik::form_urlencoded_serialize(ovik::form_urlencoded_parse(u.query().value_or(""))));
  // The serialisation must read back as itself.
  if (auto again = ovik::parse_url(u.href()); !again || again->href() != u.href()) {
    c.problem("href does not parse back to itself");
  }
  c.finish(tally, input);
}

// Domain to ASCII, seen through the host of "https://INPUT/x".
void run_toascii_case(const boost::json::object& o, Tally& tally) {
  const std::string input = str(o.at("input"));
  Case c("host <" + printable(input) + ">");
  // The trailing /x is checked too, so an input that spills out of the host into the path is
  // caught.
  auto parsed = ovik::parse_url("https://" + input + "/x");
  const boost::json::value& output = o.at("output");
  if (output.is_null()) {
    if (parsed) c.problem("expected failure, got \"" + printable(parsed->host()) + "\"");
  } else if (!parsed) {
    c.problem("parse failed (" + parsed.error() + ")");
  } else {
    const std::string expected = str(output);
    c.check("host", expected, parsed->host());
    c.check("hostname", expected, parsed->hostname());
    c.check("pathname", "/x", parsed->pathname());
    c.check("href", "https://" + expected + "/x", parsed->href());
  }
  c.finish(tally, input);
}

// UTF-8 percent-encoding, seen through the query and fragment of a special URL.
void run_percent_encoding_case(const boost::json::object& o, Tally& tally) {
  const std::string input = str(o.at("input"));
  // Only the UTF-8 output is tested. A vector without it is skipped and not counted at all.
  const auto* utf8 = o.at("output").as_object().if_contains("utf-8");
  if (utf8 == nullptr) return;
  Case c("percent-encoding <" + printable(input) + ">");
  // The same input goes into both the query and the fragment, and each must match the one expected
  // output after its leading ? or #.
  auto parsed = ovik::parse_url("https://doesnotmatter.invalid/?" + input + "#" + input);
  if (!parsed) {
    c.problem("parse failed (" + parsed.error() + ")");
  } else {
    c.check("search", "?" + str(*utf8), parsed->search());
    c.check("hash", "#" + str(*utf8), parsed->hash());
  }
  c.finish(tally, input);
}

// The whole file is read in binary mode, so its bytes reach the JSON parser unchanged.
bool run_file(const char* path, Tally& tally) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::cout << "FAIL cannot read " << path << "\n";
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  boost::json::error_code ec;
  const boost::json::value doc = boost::json::parse(text.str(), ec);
  if (ec || !doc.is_array()) {
    std::cout << "FAIL " << path << " is not a JSON array: " << ec.message() << "\n";
    return false;
  }
  // Vectors are dispatched by their "output" member: absent for URL parsing, an object for
  // percent-encoding, anything else for domain to ASCII. Items that are not objects are skipped.
  for (const auto& item : doc.as_array()) {
    if (!item.is_object()) continue;  // comments
    const auto& o = item.as_object();
    const boost::json::value* output = o.if_contains("output");
    if (output == nullptr) {
      run_url_case(o, tally);
    } else if (output->is_object()) {
      run_percent_encoding_case(o, tally);
    } else {
      run_toascii_case(o, tally);
    }
  }
  return true;
}

}  // namespace

// Returns exit code 2 for a usage error and 1 if any case or file failed. An unreadable or
// malformed file counts as one failure, and expected failures do not change the code.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: url_conformance FILE...\n";
    return 2;
  }
  Tally tally;
  for (int i = 1; i < argc; ++i) {
    if (!run_file(argv[i], tally)) ++tally.failed;
  }
  if (tally.expected > 0) {
    std::cout << tally.expected << " expected failures (older Unicode version in ICU)\n";
  }
  std::cout << tally.passed << " passed, " << tally.failed << " failed\n";
  return tally.failed == 0 ? 0 : 1;
}
