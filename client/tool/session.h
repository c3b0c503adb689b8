// What every command of orrelwick-client shares: the standard streams it writes to, the
// failure it ends with (an exit code and the message for standard error), and the
// translation of the client library's errors and of the host's error answers into those
// failures.
#pragma once

#include <string>
#include <string_view>

#include "client/src/host_client.h"
#include "client/src/http.h"
#include "client/src/pinned_tls.h"
#include "client/tool/cli.h"
#include "toolkit/src/result.h"

namespace orrelwick::client::tool {

struct Io {
  int in = 0;
  int out = 1;
  int err = 2;
  bool err_is_terminal = false;
  bool out_styled = false;  // standard output is a terminal and NO_COLOR is not set
  bool out_is_terminal = false;
};

struct Failure {
  ExitCode code = ExitCode::unreachable;
  std::string message;  // may span lines; printed after "orrelwick-client: "
};

using Outcome = Result<void, Failure>;

// A connection, TLS, pin, I/O or protocol failure is exit 3 (a pin mismatch says that the
// host may have been re-minted); a local file failure is exit 4. `where` is HOST:PORT.
Failure failure_from_client_error(const ClientError& error, std::string_view where);

// The host's answer other than 2xx: its status and its JSON error message, plainly (the
// body as text, shortened, when it is not such JSON). Exit 1.
Failure failure_from_answer(std::uint16_t status, std::string_view reason, std::string_view body);

// Writes the whole text; a failure (a closed pipe) is exit 4.
Outcome write_out(int fd, std::string_view text, std::string_view what = "standard output");

// Prints a JSON answer of the host on io.out with a line end: as received, or indented by two
// spaces with `pretty`. A body that is not JSON is exit 3.
Outcome print_json_answer(std::string_view body, bool pretty, const Io& io, std::string_view where);

}  // namespace orrelwick::client::tool
