#pragma once
// Socket addresses as text: "127.0.0.1:80", "[::1]:80", "[fe80::1%2]:80".

#include <asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace nuvex::capture::detail {

/// The standard text of an address and port; an IPv6 scope id is written as its number.
std::string address_text(const asio::ip::address& address, std::uint16_t port);

}  // namespace nuvex::capture::detail
