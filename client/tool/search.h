// The search command of orrelwick-client: one POST /search/query, then, unless the JSON
// answer is asked for, a table of the hits with the name of each hit's page or node, read
// with one get-node request per id. Snippet text comes from notes, so every control
// character in it is shown as a space; only the host's match markers turn into bold.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/src/host_client.h"
#include "client/tool/session.h"
#include "toolkit/src/json.h"

namespace orrelwick::client::tool {

struct SearchArgs {
  std::string query;
  std::optional<std::string> scope;
  std::optional<std::uint32_t> limit;
  bool json = false;
};

Outcome run_search(HostClient& client, std::string_view where, const SearchArgs& args,
                   const Io& io);

// The table printed for a search answer; `names` maps node ids to their names. With
// `styled`, the matched parts are bold.
std::string search_table(const nlohmann::json& answer,
                         const std::map<std::string, std::string>& names, bool styled);

// The id whose name is shown for a hit: the node itself, else the hit's page or notebook.
std::string name_id_of(const nlohmann::json& hit);

}  // namespace orrelwick::client::tool
