/*
 * Builds and formats ManagerError, the error type of channel management. Each factory sets its
 * kind and one or two payload fields: a wrapped CoreError, an id shared by channel and client ids,
 * a channel kind, or text plus a reason. Transport errors format exactly as their CoreError, so
 * wrapping adds no prefix.
 */
#include <nuvex/core/manager_error.hpp>

#include "text.hpp"

namespace nuvex::core {

using detail::put;
using K = ManagerErrorKind;

ManagerError ManagerError::transport(CoreError error) {
  ManagerError e(K::Transport);
  e.core_ = std::move(error);
  return e;
}

ManagerError ManagerError::channel_not_open(ChannelId id) {
  ManagerError e(K::ChannelNotOpen);
  e.id_ = id;
  return e;
}

ManagerError ManagerError::channel_already_open(ChannelId id) {
  ManagerError e(K::ChannelAlreadyOpen);
  e.id_ = id;
  return e;
}

// The endpoint key goes in text_, which also holds the send target and the reasons of the two
// request errors.
ManagerError ManagerError::endpoint_in_use(std::string endpoint_key) {
  ManagerError e(K::EndpointInUse);
  e.text_ = std::move(endpoint_key);
  return e;
}

// Only the channel kind is stored; the message names it through channel_kind_name, for example
// "TcpServer".
ManagerError ManagerError::kind_mismatch(ChannelKind kind) {
  ManagerError e(K::KindMismatch);
  e.channel_kind_ = kind;
  return e;
}

ManagerError ManagerError::client_not_found(ClientId id) {
  ManagerError e(K::ClientNotFound);
  e.id_ = id;
  return e;
}

ManagerError ManagerError::no_send_target() { return ManagerError(K::NoSendTarget); }

// Prints as "invalid send target 'target': reason".
ManagerError ManagerError::invalid_send_target(std::string target, std::string reason) {
  ManagerError e(K::InvalidSendTarget);
  e.text_ = std::move(target);
  e.reason_ = std::move(reason);
  return e;
}

ManagerError ManagerError::invalid_loop_request(std::string reason) {
  ManagerError e(K::InvalidLoopRequest);
  e.text_ = std::move(reason);
  return e;
}

ManagerError ManagerError::invalid_request(std::string reason) {
  ManagerError e(K::InvalidRequest);
  e.text_ = std::move(reason);
  return e;
}

// Each case reads only the field its factory set, and a kind outside the enum writes nothing.
void format_manager_error(const ManagerError& error, fmt::memory_buffer& out) {
  switch (error.kind()) {
    case K::Transport: return format_core_error(error.core_error(), out);
    case K::ChannelNotOpen: return put(out, "channel {} is not open", error.id());
    case K::ChannelAlreadyOpen: return put(out, "channel {} is already open", error.id());
    case K::EndpointInUse:
      return put(out, "endpoint '{}' is already opened by another channel", error.text());
    case K::KindMismatch:
      return put(out, "endpoint protocol does not match channel kind {}",
                 channel_kind_name(error.channel_kind()));
    case K::ClientNotFound: return put(out, "client {} not found on this channel", error.id());
    case K::NoSendTarget:
      return put(out, "no send target: configure a default peer or wait for an incoming datagram");
    case K::InvalidSendTarget:
      return put(out, "invalid send target '{}': {}", error.text(), error.reason());
    case K::InvalidLoopRequest: return put(out, "invalid loop request: {}", error.text());
    case K::InvalidRequest: return put(out, "invalid request: {}", error.text());
  }
}

// Follows the same buffer-then-string path as CoreError::to_string.
std::string ManagerError::to_string() const {
  fmt::memory_buffer out;
  format_manager_error(*this, out);
  return fmt::to_string(out);
}

}  // namespace nuvex::core
