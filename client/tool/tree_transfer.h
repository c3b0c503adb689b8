// put -r and get -r: a directory tree stored as the objects under a key prefix, and those
// objects written back into a directory. Up to kMaxParallelTransfers objects move at once,
// each worker on its own keep-alive connection (a host that closes every connection simply
// costs one connection per object). The first failure stops the workers; objects already
// stored or written stay. Keys from the host are mapped to paths segment by segment and a
// key that could reach outside the target directory is refused before anything is fetched;
// directories are opened without following symbolic links, so a link inside the target
// cannot lead a file elsewhere either. The host's own marker and reserve at the top of a
// destination are left out both ways (the closing line names them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/src/host_client.h"
#include "client/tool/session.h"
#include "client/tool/transfer.h"
#include "toolkit/src/result.h"

namespace orrelwick::client::tool {

// The prefix keys of a tree share: PREFIX and a "/" (none after an empty PREFIX or one that
// already ends in "/").
std::string tree_prefix(std::string_view prefix);

// The path segments below the target directory that a listed key names, its tree prefix
// removed; or why the key cannot be written there (outside the prefix, empty, absolute,
// an empty, "." or ".." segment, a character that cannot travel in a key).
Result<std::vector<std::string>, std::string> local_segments(std::string_view key,
                                                             std::string_view prefix);

Outcome run_put_tree(const HostClient& client, std::string_view where, std::string_view dir,
                     std::string_view prefix, const TransferOptions& options, const Io& io);

Outcome run_get_tree(const HostClient& client, std::string_view where, std::string_view prefix,
                     std::string_view dir, const TransferOptions& options, const Io& io);

}  // namespace orrelwick::client::tool
