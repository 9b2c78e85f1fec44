// What a runner is constructed with, checked without Python: the API's base
// URL and the range of the batch limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantor_protocol::base_runner {

// The largest batch limit: a work item's inputs are a repeated field of the
// API's messages, which holds at most 2^31 - 1 entries, so a larger limit
// could never be reached.
inline constexpr std::int64_t kMaxBatchInputs = 2147483647;

// Why `url` cannot be the API's base URL, or nothing when it can. A base URL
// is an optional scheme (http or https) and "://", a host name or address
// (IPv6 in brackets), an optional port from 1 to 65535 and an optional
// final "/"; surrounding blanks are ignored.
std::optional<std::string> base_url_problem(std::string_view url);

}  // namespace vantor_protocol::base_runner
