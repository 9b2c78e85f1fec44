/*
 * Builds the ffmpeg argument list for a task, with each option and its value as separate elements.
 * uses_tls decides from the URL scheme whether certificate options apply, and ffmpeg_command
 * places them among the input options. Order matters, since ffmpeg applies an option to the next
 * file named after it.
 */
#include "vantor_protocol/auto_annotation_task/command_line_core.h"

#include <cctype>

namespace vantor_protocol::auto_annotation_task {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& words) {
  to.insert(to.end(), words.begin(), words.end());
}

}  // namespace

bool uses_tls(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = lower(url.substr(0, colon));
  return scheme == "https" || scheme == "tls";
}

std::vector<std::string> tls_input_args(std::string_view url, std::string_view ca_file) {
  if (!uses_tls(url)) return {};
  std::vector<std::string> args{"-tls_verify", "1"};
  if (!ca_file.empty()) {
    args.emplace_back("-ca_file");
    args.emplace_back(ca_file);
  }
  return args;
}

std::vector<std::string> ffmpeg_command(const FfmpegCommand& c) {
  std::vector<std::string> argv{"ffmpeg"};
  append(argv, c.global_args);
  if (c.exit_on_error) argv.emplace_back("-xerror");
  if (c.authorization_value) {
    argv.emplace_back("-headers");
    argv.push_back("Authorization: Key " + *c.authorization_value);
  }
  argv.emplace_back("-protocol_whitelist");
  argv.push_back(c.protocol_whitelist);
  // Must stay ahead of -i, or ffmpeg would not apply these options to the video input.
  append(argv, tls_input_args(c.video_url, c.ca_file));
  append(argv, c.input_args);
  argv.emplace_back("-i");
  argv.push_back(c.video_url);
  append(argv, c.output_args);
  argv.emplace_back("-map");
  argv.push_back("0:" + std::to_string(c.stream_index));
  for (const char* word : {"-copyts", "-codec", "mjpeg", "-f", "nut"}) argv.emplace_back(word);
  // A sample_ms of 40 becomes "1000/40", 25 frames per second; 0 leaves the rate option out.
  if (c.sample_ms != 0) {
    argv.emplace_back("-r");
    argv.push_back("1000/" + std::to_string(c.sample_ms));
  }
  argv.emplace_back("pipe:1");
  return argv;
}

}  // namespace vantor_protocol::auto_annotation_task
