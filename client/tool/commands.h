// The entry of orrelwick-client: parses the command line, runs one command against the
// paired host and returns the process's exit code (see ExitCode). Everything it prints goes
// to the streams of `io`: answers and help on out, messages and the progress bar on err.
#pragma once

#include <span>
#include <string>

#include "client/tool/credential_store.h"
#include "client/tool/session.h"

namespace orrelwick::client::tool {

int run_client(std::span<const std::string> args, const Environment& env, const Io& io);

}  // namespace orrelwick::client::tool
