// The ffmpeg command line of a task and the options shared with ffprobe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_protocol::auto_annotation_task {

// The crossorigin value that makes a task send its key to the video server.
inline constexpr std::string_view kUseCredentials = "use-credentials";

// True when the URL's scheme (case-insensitive) opens a TLS connection, the
// only inputs on which ffmpeg knows the certificate options: it refuses
// them, and fails, for every other protocol.
bool uses_tls(std::string_view url);

// The input options that make ffmpeg and ffprobe verify the video server's
// certificate: against `ca_file` when it is not empty, else against the
// system's trust store. Empty for inputs that do not use TLS.
std::vector<std::string> tls_input_args(std::string_view url, std::string_view ca_file);

struct FfmpegCommand {
  std::vector<std::string> global_args;
  std::vector<std::string> input_args;
  std::vector<std::string> output_args;
  std::string protocol_whitelist;
  // The key sent to the video server, when the request asks for it.
  std::optional<std::string> authorization_value;
  std::string ca_file;
  // Stop at the first read or decoding error with a failure status: ffmpeg
  // otherwise ends an input that breaks off mid-way with status 0, as if it
  // had read everything.
  bool exit_on_error = false;
  std::string video_url;
  std::int64_t stream_index = 0;
  std::int64_t sample_ms = 0;
};

// ffmpeg, global options, [-xerror], [-headers "Authorization: Key ..."],
// -protocol_whitelist, [certificate options], input options, -i URL, output
// options, -map 0:N -copyts -codec mjpeg -f nut [-r 1000/N] pipe:1.
std::vector<std::string> ffmpeg_command(const FfmpegCommand& command);

}  // namespace vantor_protocol::auto_annotation_task
