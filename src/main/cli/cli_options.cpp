/*
 * Holds the help text and turns the command line into CliOptions. parse_cli() walks the arguments
 * once, from left to right; options and recordings may be mixed, and the first bad option ends the
 * walk with an error. What depends on several arguments together is checked after the walk, so
 * their order does not matter there.
 */
#include "main/cli/cli_options.h"

#include <string_view>
#include <utility>

namespace zarvin::cli {

// The adjacent literals join into one string, so each line needs its own line feed. parse_cli()
// matches the options by hand, and one added or renamed there has to be changed here too.
const char kUsage[] =
    "Usage: zarvin-extract -o DIR [--json] [-q] [--no-rebuild] [--update] RECORDING...\n"
    "       zarvin-extract --share [--bind ADDRESS|INTERFACE] -o DIR RECORDING...\n"
    "\n"
    "Extracts the files broadcast in satellite data-channel recordings (MPEG transport\n"
    "streams; several files are read in natural name order as one stream) into DIR.\n"
    "A RECORDING of - reads standard input; pipes and devices are read once.\n"
    "\n"
    "  -o, --output DIR   output folder (created if missing)\n"
    "      --json         print every event as one JSON line on standard output\n"
    "  -q, --quiet        print nothing but errors\n"
    "      --no-rebuild   keep the best single copy of each file instead of putting\n"
    "                     a file together from several damaged copies\n"
    "      --update       keep one copy of each file in DIR across runs: skip what is\n"
    "                     already there, complete what was left incomplete, and give\n"
    "                     a file with other content the next numbered name\n"
    "      --share        after the run, share its files on the local network\n"
    "      --bind ADDRESS|INTERFACE\n"
    "                     share on this IPv4 address, or on the IPv4 address of this\n"
    "                     interface (such as wlan0), instead of the automatic choice\n"
    "  -h, --help         show this help\n"
    "      --version      print the version\n"
    "\n"
    "With --share, once the run has ended, the files it finalized are served to phones\n"
    "on the local network, as the window's Wi-Fi sharing does: on the IPv4 address of the\n"
    "interface that holds the default route (else the first Wi-Fi or Ethernet interface\n"
    "that is up; bridges, tunnels and VPNs are passed over), or the --bind address, and\n"
    "the first free port of 8080-8084. The listing page offers every file one by one\n"
    "and all of them as one .zip.\n"
    "The address is printed with its QR code, then a line for each download that starts\n"
    "and ends. Ctrl-C stops sharing (open downloads are cut). When the run finalized no\n"
    "file, or was interrupted, nothing is shared. With --json these lines go to standard\n"
    "error. The exit status is always the run's.\n"
    "\n"
    "Ctrl-C, SIGTERM, SIGHUP and a closed standard output cancel the run: finished\n"
    "files stay and the report is written.\n"
    "\n"
    "Exit status: 0 complete, 3 partial, 4 empty, 130 cancelled, 1 failed, 2 usage error,\n"
    "5 another run is writing into the output folder (nothing was done).\n";

StatusOr<CliOptions> parse_cli(int argc, const char* const* argv) {
  CliOptions o;
  bool only_paths = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // A lone "-" is too short to be an option and lands among the recordings. After "--" each
    // argument does, even one such as "-q".
    if (!only_paths && a.size() > 1 && a[0] == '-') {
      // The next argument, which the option `a` takes as its value.
      auto value = [&]() -> StatusOr<std::string> {
        if (i + 1 >= argc)
          return Status::invalid_argument("option " + std::string(a) + " needs a value");
        // Moves the loop's own i, so the value is not parsed again as an argument. It is taken as
        // it stands, dash or not: "-o --json" names the folder "--json" and does not set json.
        return std::string(argv[++i]);
      };
      if (a == "--") {
        only_paths = true;
      } else if (a == "-o" || a == "--output") {
        StatusOr<std::string> dir = value();
        if (!dir) return dir.status();
        o.output_dir = std::move(*dir);
      } else if (a.starts_with("--output=")) {
        // 9 is the length of "--output=", so "--output=out" gives "out". An empty rest gets past
        // here and is turned down by the output_dir check after the loop.
        o.output_dir = std::string(a.substr(9));
      } else if (a == "--json") {
        o.json = true;
      } else if (a == "-q" || a == "--quiet") {
        o.quiet = true;
      } else if (a == "--no-rebuild") {
        o.rebuild = false;
      } else if (a == "--update") {
        o.update = true;
      } else if (a == "--share") {
        o.share = true;
      } else if (a == "--bind") {
        StatusOr<std::string> address = value();
        if (!address) return address.status();
        o.bind_address = std::move(*address);
      } else if (a == "-h" || a == "--help") {
        o.help = true;
      } else if (a == "--version") {
        o.version = true;
      } else {
        // Options are matched whole: "-oDIR" ends up here, as does "--bind=ADDRESS", for --bind
        // takes its value from the next argument alone.
        return Status::invalid_argument("unknown option " + std::string(a));
      }
    } else {
      o.recordings.emplace_back(a);
    }
  }
  // Comes before the checks so that "-h" works with no folder and no recordings. An unknown option
  // or a missing value has already returned its error by now, even next to --help.
  if (o.help || o.version) return o;
  if (o.output_dir.empty()) return Status::invalid_argument("an output folder is needed (-o DIR)");
  if (o.recordings.empty()) return Status::invalid_argument("no recordings given");
  if (o.bind_address && !o.share) return Status::invalid_argument("--bind goes with --share");
  return o;
}

}  // namespace zarvin::cli
