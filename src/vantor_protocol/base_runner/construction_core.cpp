/*
 * Judges a base URL by peeling a view of it from the outside in: blanks, scheme, one final slash,
 * then host and port. The small helpers each judge one piece, and the first rule broken decides
 * the returned message, so later checks can rely on earlier ones. Nothing is resolved or
 * contacted, and no normalized URL is handed back.
 */
#include "vantor_protocol/base_runner/construction_core.h"

#include <algorithm>
#include <cctype>

namespace vantor_protocol::base_runner {

namespace {

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view trimmed(std::string_view text) {
  // The cast matters: std::isspace is undefined for negative char values, which bytes above 127
  // can be.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A host name or IPv4 address: dot-separated labels of letters, digits,
// hyphens and underscores (a final dot allowed).
bool is_host_name(std::string_view host) {
  // The host must not be empty here, since back() needs a character; the caller checks that first.
  // Only one dot goes, so "a.." becomes "a." and fails at the end with an empty label.
  if (host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    ++label;
  }
  return label > 0;
}

// The inside of "[...]": an IPv6 address, possibly with a zone.
bool is_ipv6(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  const std::size_t zone = host.find('%');
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    // Past the first '%' the zone's wider alphabet applies, so "fe80::1%eth0" passes although 't'
    // and 'h' are not hex digits.
    if (zone != std::string_view::npos && i > zone) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
        return false;
      }
    } else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && i != zone) {
      return false;
    }
  }
  return true;
}

bool is_port(std::string_view port) {
  // Five digits at most keep the value within 99999, so the sum below cannot overflow a long.
  if (port.empty() || port.size() > 5) return false;
  long value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<std::string> base_url_problem(std::string_view url) {
  std::string_view rest = trimmed(url);
  if (rest.empty()) return "it is empty";
  if (const std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    const std::string scheme = lower(rest.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return "its scheme must be http or https";
    rest.remove_prefix(scheme_end + 3);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    return "it must hold a scheme, a host and a port only";
  }
  std::string_view host = rest;
  std::string_view port;
  // Tells "host:" from "host": the first has an empty port and is refused.
  bool has_port = false;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return "its IPv6 address lacks the closing ']'";
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "only a port may follow the host";
      port = after.substr(1);
      has_port = true;
    }
    if (!is_ipv6(host)) return "its host is not an IPv6 address";
  } else {
    // An unbracketed "::1" splits into host ":" and port "1", and the host check then refuses it.
    const std::size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return "it has no host";
    if (!is_host_name(host)) return "its host is not a host name or address";
  }
  if (has_port && !is_port(port)) return "its port must be a number from 1 to 65535";
  return std::nullopt;
}

}  // namespace vantor_protocol::base_runner
