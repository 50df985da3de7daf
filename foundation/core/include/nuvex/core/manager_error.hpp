#pragma once
// ManagerError: the error of the channel manager and of the query-option readers.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include <nuvex/core/channel_kind.hpp>
#include <nuvex/core/core_error.hpp>
#include <nuvex/core/ids.hpp>

namespace nuvex::core {

/// The variants of ManagerError, in order.
enum class ManagerErrorKind : std::uint8_t {
  Transport = 0,           ///< the CoreError's own text
  ChannelNotOpen = 1,      ///< "channel {} is not open"
  ChannelAlreadyOpen = 2,  ///< "channel {} is already open"
  EndpointInUse = 3,       ///< "endpoint '{}' is already opened by another channel"
  KindMismatch = 4,        ///< "endpoint protocol does not match channel kind {}"
  ClientNotFound = 5,      ///< "client {} not found on this channel"
  NoSendTarget = 6,        ///< "no send target: configure a default peer or wait for ..."
  InvalidSendTarget = 7,   ///< "invalid send target '{}': {}"
  InvalidLoopRequest = 8,  ///< "invalid loop request: {}"
  InvalidRequest = 9,      ///< "invalid request: {}"
};

/// A tagged error value: either a wrapped CoreError or one of the manager's own conditions.
class ManagerError {
 public:
  /// Wraps a transport (core) error; displayed unchanged.
  static ManagerError transport(CoreError error);
  /// No open channel has this id.
  static ManagerError channel_not_open(ChannelId id);
  /// A channel with this id is already open.
  static ManagerError channel_already_open(ChannelId id);
  /// Another channel already holds this endpoint key.
  static ManagerError endpoint_in_use(std::string endpoint_key);
  /// The endpoint's protocol cannot back a channel of this kind.
  static ManagerError kind_mismatch(ChannelKind kind);
  /// The TCP server channel has no client with this id.
  static ManagerError client_not_found(ClientId id);
  /// A UDP send with no target, no default peer and no sender seen yet.
  static ManagerError no_send_target();
  /// A send target that cannot be resolved.
  static ManagerError invalid_send_target(std::string target, std::string reason);
  /// A loop or sequence request that cannot run.
  static ManagerError invalid_loop_request(std::string reason);
  /// A request (or a query value) that cannot be read.
  static ManagerError invalid_request(std::string reason);

  /// The variant.
  ManagerErrorKind kind() const noexcept { return kind_; }
  /// The wrapped error of Transport; for any other variant an empty Other error.
  const CoreError& core_error() const noexcept { return core_; }
  /// The id of ChannelNotOpen, ChannelAlreadyOpen and ClientNotFound; else 0.
  std::uint64_t id() const noexcept { return id_; }
  /// The channel kind of KindMismatch.
  ChannelKind channel_kind() const noexcept { return channel_kind_; }
  /// The text payload: endpoint key, target text, or reason text; else empty.
  const std::string& text() const noexcept { return text_; }
  /// The reason of InvalidSendTarget; else empty.
  const std::string& reason() const noexcept { return reason_; }

  /// The display text.
  std::string to_string() const;

  friend bool operator==(const ManagerError&, const ManagerError&) = default;

 private:
  explicit ManagerError(ManagerErrorKind kind) : kind_(kind) {}

  ManagerErrorKind kind_;
  CoreError core_ = CoreError::other("");
  std::uint64_t id_ = 0;
  ChannelKind channel_kind_ = ChannelKind::Serial;
  std::string text_;
  std::string reason_;
};

/// Writes the display text of a ManagerError into `out`.
void format_manager_error(const ManagerError& error, fmt::memory_buffer& out);

}  // namespace nuvex::core

/// Formats a ManagerError by its display text.
template <>
struct fmt::formatter<nuvex::core::ManagerError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const nuvex::core::ManagerError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
