/*
 * Runs one table of URLs through base_url_problem and checks the verdict for each. A row with a
 * null reason expects an empty result; a row with text expects that exact reason back, so
 * rewording a message in the checker also means changing this table.
 */
#include "vantor_protocol/base_runner/construction_core.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor_protocol::base_runner {
namespace {

struct UrlCase {
  const char* url;
  const char* problem;  // null: accepted
};

class BaseUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BaseUrls, AreAcceptedOrRefusedWithTheirReason) {
  const UrlCase& c = GetParam();
  const auto problem = base_url_problem(c.url);
  if (c.problem == nullptr) {
    EXPECT_FALSE(problem.has_value()) << c.url << ": " << problem.value_or("");
  } else {
    // Stops this case when no problem was reported, because the next check dereferences the
    // optional.
    ASSERT_TRUE(problem.has_value()) << c.url;
    EXPECT_EQ(*problem, c.problem) << c.url;
  }
}

// The rows sit on both sides of each rule. The scheme may be missing, yet an empty one before
// "://" is refused. Surrounding spaces and a bare trailing slash pass, while a path such as /v2
// does not. Ports 0 and 65536 fall just outside the range, and a colon with nothing after it
// counts as a bad port.
INSTANTIATE_TEST_SUITE_P(
    Table, BaseUrls,
    ::testing::Values(
        UrlCase{"https://api.vantor.com", nullptr}, UrlCase{"https://api.vantor.com/", nullptr},
        UrlCase{"HTTPS://API.vantor.com:443", nullptr}, UrlCase{"http://127.0.0.1:40000", nullptr},
        UrlCase{"  http://localhost:8080  ", nullptr}, UrlCase{"api.vantor.com", nullptr},
        UrlCase{"api.vantor.com:443", nullptr}, UrlCase{"http://[::1]:50051", nullptr},
        UrlCase{"https://[fe80::1%eth0]", nullptr}, UrlCase{"my_host.internal.", nullptr},
        UrlCase{"", "it is empty"}, UrlCase{"   ", "it is empty"},
        UrlCase{"not a url", "its host is not a host name or address"},
        UrlCase{"ftp://api.vantor.com", "its scheme must be http or https"},
        UrlCase{"://api.vantor.com", "its scheme must be http or https"},
        UrlCase{"https://api.vantor.com/v2", "it must hold a scheme, a host and a port only"},
        UrlCase{"https://user@api.vantor.com", "it must hold a scheme, a host and a port only"},
        UrlCase{"https://api.vantor.com?x=1", "it must hold a scheme, a host and a port only"},
        UrlCase{"https://", "it has no host"}, UrlCase{"https://:443", "it has no host"},
        UrlCase{"https://api..vantor.com", "its host is not a host name or address"},
        UrlCase{"https://api.vantor.com:0", "its port must be a number from 1 to 65535"},
        UrlCase{"https://api.vantor.com:65536", "its port must be a number from 1 to 65535"},
        UrlCase{"https://api.vantor.com:", "its port must be a number from 1 to 65535"},
        UrlCase{"https://api.vantor.com:44x", "its port must be a number from 1 to 65535"},
        UrlCase{"http://[::1", "its IPv6 address lacks the closing ']'"},
        UrlCase{"http://[::1]x", "only a port may follow the host"},
        UrlCase{"http://[vantor]:80", "its host is not an IPv6 address"}));

}  // namespace
}  // namespace vantor_protocol::base_runner
