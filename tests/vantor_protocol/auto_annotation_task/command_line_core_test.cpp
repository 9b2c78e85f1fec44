/*
 * Checks the ffmpeg argument list word by word, since ffmpeg applies options by position: those
 * before `-i` belong to the input and those after it to the output. Each command test starts from
 * the settings made by `defaults`, changes fields as needed and compares the whole list, so a
 * missing, extra or misplaced word fails. The TLS options are also tested alone through a table of
 * URLs.
 */
#include "vantor_protocol/auto_annotation_task/command_line_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor_protocol::auto_annotation_task {
namespace {

using Args = std::vector<std::string>;

// Leaves the authorization value, CA file, exit flag and sampling step untouched, so the plain
// command shows what appears when they are not set.
FfmpegCommand defaults(std::string url) {
  FfmpegCommand c;
  c.global_args = {"-loglevel", "warning"};
  c.output_args = {"-write_index", "0"};
  c.protocol_whitelist = "https,tcp,tls,crypto";
  c.video_url = std::move(url);
  c.stream_index = 0;
  return c;
}

TEST(FfmpegCommand, DefaultsForAPlainInput) {
  EXPECT_EQ(ffmpeg_command(defaults("tcp://h:1")),
            (Args{"ffmpeg", "-loglevel", "warning", "-protocol_whitelist", "https,tcp,tls,crypto",
                  "-i", "tcp://h:1", "-write_index", "0", "-map", "0:0", "-copyts", "-codec",
                  "mjpeg", "-f", "nut", "pipe:1"}));
}

// Empty argument lists add no words at all. The key "k" becomes the header "Authorization: Key k",
// and a step of 500 ms becomes the rate 1000/500, that is 2 frames per second. The rate stands
// after `-i` and before `pipe:1`, so it applies to the output. The URL scheme is in capitals to
// show that TLS is recognized whatever the case.
TEST(FfmpegCommand, EveryOptionalPartInPlace) {
  FfmpegCommand c = defaults("HTTPS://h/v.mp4");
  c.global_args = {};
  c.input_args = {"-rw_timeout", "5000000"};
  c.output_args = {};
  c.authorization_value = "k";
  c.ca_file = "/ca.pem";
  c.exit_on_error = true;
  c.stream_index = 3;
  c.sample_ms = 500;
  EXPECT_EQ(ffmpeg_command(c), (Args{"ffmpeg",
                                     "-xerror",
                                     "-headers",
                                     "Authorization: Key k",
                                     "-protocol_whitelist",
                                     "https,tcp,tls,crypto",
                                     "-tls_verify",
                                     "1",
                                     "-ca_file",
                                     "/ca.pem",
                                     "-rw_timeout",
                                     "5000000",
                                     "-i",
                                     "HTTPS://h/v.mp4",
                                     "-map",
                                     "0:3",
                                     "-copyts",
                                     "-codec",
                                     "mjpeg",
                                     "-f",
                                     "nut",
                                     "-r",
                                     "1000/500",
                                     "pipe:1"}));
}

struct TlsCase {
  const char* url;
  const char* ca_file;
  Args args;
};

class TlsArgs : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsArgs, OnlyForTlsInputs) {
  EXPECT_EQ(tls_input_args(GetParam().url, GetParam().ca_file), GetParam().args);
}

// Only the scheme decides: a CA file given with plain http adds nothing, and a local path that
// merely contains "https" is no TLS input. An empty CA file still leaves verification on, just
// without `-ca_file`.
INSTANTIATE_TEST_SUITE_P(
    Table, TlsArgs,
    ::testing::Values(TlsCase{"https://h/v", "", {"-tls_verify", "1"}},
                      TlsCase{"Https://h/v", "/c", {"-tls_verify", "1", "-ca_file", "/c"}},
                      TlsCase{"tls://h:1", "", {"-tls_verify", "1"}},
                      TlsCase{"http://h/v", "/c", {}}, TlsCase{"tcp://h:1", "", {}},
                      TlsCase{"/local/https.mp4", "", {}}, TlsCase{"", "", {}}));

}  // namespace
}  // namespace vantor_protocol::auto_annotation_task
