/*
 * Turns argv into either a complete Options or an exit status with the text to print.
 * Boost.Program_options splits the command line and keeps values as plain strings; the check
 * functions here then judge each value, returning a Problem to refuse it or nullopt to accept it.
 * The first problem ends parsing, so one run reports one problem, with kUsageStatus. Settings not
 * named on the command line keep the defaults of Options. The table of options built once per
 * parse serves both the parser and the help text.
 */
#include "app/options.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/program_options.hpp>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <vector>

#ifndef YM_VERSION
#error "YM_VERSION (the project's version) must be defined by the build"
#endif

namespace app {

namespace po = boost::program_options;

namespace {

// Inclusive: 1024 is accepted, 1025 refused.
constexpr unsigned kMaxThreads = 1024;
// Far below what a timer's nanosecond count can hold.
constexpr std::uint64_t kMaxSeconds = 2147483647;

// A problem with one option's value, as the one line reports it.
struct Problem {
  // Starts with the option's name but carries neither the program's name nor the hint; usageError
  // adds both.
  std::string text;
};

// Empty text is refused, as are signs, spaces and forms such as "0x10", so a caller may pass what
// is accepted here straight to decimal.
bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number, saturated at UINT64_MAX so that any longer run of
// digits still reads as "too large".
std::uint64_t decimal(std::string_view digits) {
  std::uint64_t value = 0;
  // On overflow from_chars leaves value at 0, so ec has to be looked at: "18446744073709551616"
  // (2^64) would otherwise read as 0 and not as too large.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc::result_out_of_range || end != digits.data() + digits.size() ? UINT64_MAX
                                                                                      : value;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::optional<Problem> checkPort(std::string_view port) {
  const char* prefix = "option '--listen': ";
  // Tested ahead of allDigits, which refuses empty text too and would have it reported as '' not
  // being a number.
  if (port.empty()) return Problem{prefix + std::string("the port is missing after ':'")};
  if (!allDigits(port))
    return Problem{prefix + std::string("port ") + quoted(port) + " is not a number"};
  // Leading zeros are harmless: "03000" is 3000. A number too long for 64 bits saturates and so
  // gets the "over 65535" answer.
  const std::uint64_t value = decimal(port);
  if (value > 65535)
    return Problem{prefix + std::string("port ") + std::string(port) + " is over 65535"};
  // The server does not report a port the system chose, so 0 would make
  // an unreachable server.
  if (value == 0) return Problem{prefix + std::string("port 0 is not a port to listen on")};
  return std::nullopt;
}

bool isIpv6(std::string_view text) {
  // An optional zone ("fe80::1%eth0") names the interface of a link-local address.
  const std::size_t percent = text.find('%');
  // A '%' with nothing after it is refused here, because the zone is cut off below and "fe80::1%"
  // would then pass as "fe80::1".
  if (percent != std::string_view::npos && percent + 1 == text.size()) return false;
  // inet_pton needs a terminated string, hence the copy. Without a '%', percent is npos and the
  // whole text is taken. The zone's name itself is not checked.
  const std::string address(text.substr(0, percent));
  in6_addr parsed{};
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool isHostName(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

std::optional<Problem> checkListen(std::string_view address) {
  const std::string prefix = "option '--listen': ";
  const char* forms = " (expected :PORT, HOST:PORT or [IPV6]:PORT)";
  if (address.empty()) return Problem{prefix + "the address is empty" + forms};
  if (address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return Problem{prefix + quoted(address) + " has no closing ']'" + forms};
    }
    // For "[::1]:3000" close is 4, the host is the three characters "::1", and the port is what
    // follows index 5.
    const std::string_view host = address.substr(1, close - 1);
    if (!isIpv6(host)) return Problem{prefix + quoted(host) + " is not an IPv6 address"};
    // The size test must come first: for "[::1]" there is no character after the bracket to read.
    if (close + 1 == address.size() || address[close + 1] != ':') {
      return Problem{prefix + quoted(address) + " has no port" + forms};
    }
    return checkPort(address.substr(close + 2));
  }
  // The last colon, so that "::1:3000" leaves "::1" as the host and gets the hint about brackets.
  // Splitting at the first would leave an empty host and complain about port ":1:3000".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Problem{prefix + quoted(address) + " has no port" + forms};
  }
  const std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) {
    return Problem{prefix + "an IPv6 address goes in brackets, as in [::1]:3000"};
  }
  // An empty host is the ":PORT" form and stands for every local address.
  if (!host.empty() && !isHostName(host)) {
    return Problem{prefix + quoted(host) + " is not a host name or address"};
  }
  return checkPort(address.substr(colon + 1));
}

// Only emptiness is checked; whether the path exists is not looked at here.
std::optional<Problem> checkPath(std::string_view option, std::string_view value) {
  if (value.empty())
    return Problem{"option '--" + std::string(option) + "' needs a non-empty path"};
  return std::nullopt;
}

// A whole number in [low, high]; the texts name the option and the value.
std::optional<Problem> readNumber(std::string_view option, std::string_view value,
                                  std::uint64_t low, std::uint64_t high, std::string_view what,
                                  std::uint64_t& out) {
  const std::string head = "option '--" + std::string(option) + "' ";
  const std::string got = ", got " + quoted(value);
  // Gives a negative number the message about the range, not the one about its form: "-5" is "must
  // be at least 1" for a low of 1 and "must not be negative" for a low of 0.
  if (!value.empty() && value.front() == '-' && allDigits(value.substr(1))) {
    return Problem{head +
                   (low == 0 ? std::string("must not be negative")
                             : "must be at least " + std::to_string(low)) +
                   got};
  }
  if (!allDigits(value)) return Problem{head + "must be " + std::string(what) + got};
  // Written before the range is checked, so out is meaningful only when nullopt is returned.
  out = decimal(value);
  if (out < low) return Problem{head + "must be at least " + std::to_string(low) + got};
  if (out > high) return Problem{head + "must be at most " + std::to_string(high) + got};
  return std::nullopt;
}

po::options_description describe() {
  po::options_description d("Options", 80, 40);
  // Strings even for numbers: a typed value would be converted by Boost, and its error text would
  // replace the ones from readNumber.
  const auto text = [] { return po::value<std::string>(); };
  auto add = d.add_options();
  add("listen", text()->value_name("ADDRESS"),
      "where to listen: :PORT (every local address), HOST:PORT or [IPV6]:PORT (default :3000)");
  add("db", text()->value_name("FILE"),
      "the store's SQLite file, created when missing (default dump.db)");
  add("public", text()->value_name("DIR"),
      "the folder of static files, the operator console (default public)");
  add("threads", text()->value_name("N"),
      "I/O threads (default: one per core the process may run on)");
  add("idle-timeout", text()->value_name("S"),
      "seconds a connection may stay idle before or between requests (default 75; 0: no limit)");
  add("header-timeout", text()->value_name("S"),
      "seconds a request head may take from its first byte (default 60; 0: no limit)");
  add("body-timeout", text()->value_name("S"),
      "seconds a request body or an answer may make no progress (default 60; 0: no limit)");
  add("operator-token-file", text()->value_name("FILE"),
      "the file holding the token that operator actions need (default: none, they are open)");
  add("help,h", "print this help and exit");
  add("version", "print the version and exit");
  return d;
}

std::string helpText(const po::options_description& d) {
  std::ostringstream table;
  table << d;
  // The table's wrapped lines keep the space they were cut at.
  std::string options;
  std::istringstream lines(table.str());
  for (std::string line; std::getline(lines, line);) {
    // On a line of spaces only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    options += line + "\n";
  }
  std::ostringstream out;
  out << "Usage: yardmaster [OPTIONS]\n\n"
         "The management server of controllers, their devices and the services that use\n"
         "them: the HTTP and WebSocket API, the operator console, and the forwarding of\n"
         "requests to services.\n\n"
      << options
      << "\nA bad option ends the server with exit status 64 before anything is opened;\n"
         "a store or an address that cannot be used, with exit status 2.\n";
  return out.str();
}

Parsed failure(std::string_view problem) {
  return Parsed{
      .options = std::nullopt, .status = kUsageStatus, .out = {}, .err = usageError(problem)};
}

}  // namespace

std::string usageError(std::string_view problem) {
  return "yardmaster: " + std::string(problem) + " (try 'yardmaster --help')\n";
}

Parsed parseOptions(int argc, const char* const* argv) {
  const po::options_description visible = describe();
  po::options_description all;
  // Stray words are collected under "argument", without limit (-1), so that they get a message of
  // their own. It is added to all but not to visible, which keeps it out of --help.
  all.add(visible).add_options()("argument", po::value<std::vector<std::string>>());
  po::positional_options_description positional;
  positional.add("argument", -1);

  po::variables_map vm;
  const char* const none[] = {"yardmaster", nullptr};
  // A process can be started with an empty argv. The parser skips the first element as the
  // program's name, so one is supplied and the defaults result.
  if (argc < 1) argv = none, argc = 1;
  try {
    // No abbreviations: a prefix that names one option today may name two tomorrow.
    const int style = po::command_line_style::unix_style & ~po::command_line_style::allow_guessing;
    // Throws on an unknown option, a missing value or an option given twice; each becomes a usage
    // error below.
    po::store(
        po::command_line_parser(argc, argv).options(all).positional(positional).style(style).run(),
        vm);
  } catch (const po::error& e) {
    return failure(e.what());
  }
  // Comes before --help, so "yardmaster x --help" is an error. The values are checked only after
  // --help and --version, so "--threads 0 --help" still prints the help.
  if (vm.count("argument")) {
    return failure("unexpected argument " +
                   quoted(vm["argument"].as<std::vector<std::string>>().front()));
  }
  if (vm.count("help"))
    return Parsed{.options = std::nullopt, .status = 0, .out = helpText(visible), .err = {}};
  if (vm.count("version")) {
    return Parsed{
        .options = std::nullopt, .status = 0, .out = "yardmaster " YM_VERSION "\n", .err = {}};
  }

  Options options;
  // The pointer refers into vm, which must outlive it and stay unchanged; nullptr means the option
  // was not given.
  const auto given = [&](const char* name) -> const std::string* {
    return vm.count(name) ? &vm[name].as<std::string>() : nullptr;
  };
  // Problems surface in the order of these blocks, not that of the command line: with both
  // --threads 0 and a bad --listen, the address is reported.
  if (const std::string* v = given("listen")) {
    if (auto p = checkListen(*v)) return failure(p->text);
    options.listen = *v;
  }
  if (const std::string* v = given("db")) {
    if (auto p = checkPath("db", *v)) return failure(p->text);
    // The engine's name for a store in memory: each pooled connection would
    // get one of its own, and the tables only the first.
    if (*v == ":memory:") return failure("option '--db' needs a file, got ':memory:'");
    options.db = *v;
  }
  if (const std::string* v = given("public")) {
    if (auto p = checkPath("public", *v)) return failure(p->text);
    options.publicDir = *v;
    // Set even when the folder named is the default one, since naming it is what makes it
    // required.
    options.publicGiven = true;
  }
  if (const std::string* v = given("threads")) {
    std::uint64_t n = 0;
    // The low bound is 1, so the 0 in Options that means one thread per core comes only from
    // leaving the option out.
    if (auto p = readNumber("threads", *v, 1, kMaxThreads, "a whole number", n))
      return failure(p->text);
    options.threads = static_cast<unsigned>(n);
  }
  // The pointers lead into the local options, so they must be written through before it is moved
  // into the result.
  const std::pair<const char*, std::chrono::seconds*> timeouts[] = {
      {"idle-timeout", &options.idleTimeout},
      {"header-timeout", &options.headerTimeout},
      {"body-timeout", &options.bodyTimeout},
  };
  for (const auto& [name, field] : timeouts) {
    if (const std::string* v = given(name)) {
      std::uint64_t n = 0;
      if (auto p =
              readNumber(name, *v, 0, kMaxSeconds, "a whole number of seconds (0: no limit)", n)) {
        return failure(p->text);
      }
      *field = std::chrono::seconds(static_cast<std::int64_t>(n));
    }
  }
  if (const std::string* v = given("operator-token-file")) {
    if (auto p = checkPath("operator-token-file", *v)) return failure(p->text);
    options.operatorTokenFile = *v;
  }
  return Parsed{.options = std::move(options), .status = 0, .out = {}, .err = {}};
}

}  // namespace app
