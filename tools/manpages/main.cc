// fernloop-cli-manpages: writes the manual pages of fernloop-cli at build
// time.
//   fernloop-cli-manpages DIR
//       fernloop-cli.1 and one page per command (fernloop-cli-listen.1, ...)
//   fernloop-cli-manpages --from-help SEE_ALSO... < HELP > PAGE
//       a page from another program's --help output
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/manpages/man_page.h"

namespace {

constexpr const char* kUsage =
    "usage: fernloop-cli-manpages DIR\n"
    "       fernloop-cli-manpages --from-help [SEE_ALSO...] < HELP > PAGE\n";

int WriteTree(const std::string& dir, const fl::manpages::PageHeader& header) {
  const auto root = fl::manpages::ProgramTree();
  for (const fl::manpages::Page& page : fl::manpages::CommandPages(*root, header)) {
    const std::string path = dir + "/" + page.name + ".1";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << page.text;
    if (!file.flush()) {
      std::cerr << "fernloop-cli-manpages: cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const fl::manpages::PageHeader header{fl::manpages::ProgramDate(),
                                        "fernloop-cli " + fl::manpages::ProgramVersion()};
  if (!args.empty() && args[0] == "--from-help") {
    const std::string help(std::istreambuf_iterator<char>(std::cin), {});
    std::cout << fl::manpages::HelpTextPage(help, header, {args.begin() + 1, args.end()}).text;
    return std::cout.flush() ? 0 : 1;
  }
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
    std::cerr << kUsage;
    return 2;
  }
  return WriteTree(args[0], header);
}
