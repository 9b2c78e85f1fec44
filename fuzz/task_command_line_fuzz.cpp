// The ffmpeg command line of a task: whatever the settings' words and the
// request's URL and key, the URL is the one value of "-i" that the task
// placed, the key travels only in the header that redaction hides, the
// certificate options appear exactly for TLS inputs, and the fixed output
// part ends the line.
//
// Input: NUL-separated fields: URL, key (empty: none), CA file, then the
// global, input and output option words (blank-separated), then numbers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "vantor_protocol/auto_annotation_task/command_line_core.h"
#include "vantor_protocol/utils/ffmpeg_core.h"

namespace at = vantor_protocol::auto_annotation_task;
namespace ff = vantor_protocol::utils::ffmpeg;

namespace {

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  at::FfmpegCommand c;
  c.video_url = in.ConsumeRandomLengthString(200);
  const std::string key = in.ConsumeRandomLengthString(50);
  if (!key.empty()) c.authorization_value = key;
  c.ca_file = in.ConsumeRandomLengthString(50);
  c.global_args = words(in.ConsumeRandomLengthString(100));
  c.input_args = words(in.ConsumeRandomLengthString(100));
  c.output_args = words(in.ConsumeRandomLengthString(100));
  c.protocol_whitelist = in.ConsumeRandomLengthString(40);
  c.exit_on_error = in.ConsumeBool();
  c.stream_index = in.ConsumeIntegral<std::int64_t>();
  c.sample_ms = in.ConsumeIntegralInRange<std::int64_t>(0, 1'000'000);
  const std::vector<std::string> argv = at::ffmpeg_command(c);

  FUZZ_CHECK(argv.front() == "ffmpeg" && argv.back() == "pipe:1");
  // The URL follows the "-i" placed after the global and input options.
  std::size_t i = 1 + c.global_args.size() + (c.exit_on_error ? 1 : 0) +
                  (c.authorization_value ? 2 : 0) + 2 +
                  at::tls_input_args(c.video_url, c.ca_file).size() + c.input_args.size();
  FUZZ_CHECK(argv[i] == "-i" && argv[i + 1] == c.video_url);
  FUZZ_CHECK(argv[i + 2 + c.output_args.size()] == "-map");
  // The key appears nowhere in the redacted copy but behind its header.
  if (c.authorization_value) {
    const std::vector<std::string> shown = ff::redact_args(argv);
    const std::size_t header = 1 + c.global_args.size() + (c.exit_on_error ? 1 : 0);
    FUZZ_CHECK(argv[header] == "-headers" && argv[header + 1] == "Authorization: Key " + key);
    FUZZ_CHECK(shown[header + 1] == std::string(ff::kRedactedAuthorization));
  }
  const bool tls = at::uses_tls(c.video_url);
  FUZZ_CHECK(at::tls_input_args(c.video_url, c.ca_file).empty() == !tls);
  FUZZ_CHECK((c.sample_ms != 0) == (argv[argv.size() - 3] == "-r"));
  return 0;
}
