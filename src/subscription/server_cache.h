#pragma once
// The server list on disk: "servers_cache.json" (the rows) and "raw_configs_cache.json" (the core
// documents, protected because they carry the user's id).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "model/server_types.h"

namespace tavrix {

std::filesystem::path serversCachePath(const std::filesystem::path& appDir);
std::filesystem::path rawConfigsCachePath(const std::filesystem::path& appDir);

// A row with the keys of the page and the cache file, in field order ("sni" only when set).
OrderedJson serverProfileToJson(const ServerProfile& server);
// A row read as a typed decoder would: a member of the wrong type fails the row.
Result<ServerProfile> serverProfileFromJson(const Json& value);

// The rows of a cache file: every row must decode; nullopt when the text is not such an array.
std::optional<std::vector<ServerProfile>> decodeServerRows(std::string_view text);
std::string encodeServerRows(const std::vector<ServerProfile>& servers);

}  // namespace tavrix
