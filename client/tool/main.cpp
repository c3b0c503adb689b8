// orrelwick-client: pairs with an orrelwick-host and sends it signed requests.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/tool/commands.h"

int main(int argc, char** argv) {
  // Drops the program name, so args[0] is the first word the user typed.
  std::vector<std::string> args(argv + 1, argv + argc);
  orrelwick::client::tool::Io io;
  io.err_is_terminal = ::isatty(io.err) == 1;
  const char* no_color = std::getenv("NO_COLOR");
  io.out_is_terminal = ::isatty(io.out) == 1;
  // Escape sequences go only to a terminal, and a non-empty NO_COLOR turns them off: NO_COLOR=1
  // does, an empty NO_COLOR= does not.
  io.out_styled = io.out_is_terminal && (no_color == nullptr || *no_color == '\0');
  return orrelwick::client::tool::run_client(
      args, orrelwick::client::tool::environment_from_process(), io);
}
