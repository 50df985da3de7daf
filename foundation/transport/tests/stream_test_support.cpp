/*
 * Builds the transport objects the tests share, and calls std::abort whenever setup fails, so no
 * test runs on a half-built channel. connected_pair listens on an ephemeral loopback port and
 * starts the accept before the client connects. It gives the client the same query so options
 * apply to both ends, then bundles listener, client and accepted server.
 */
#include "stream_test_support.hpp"

#include <cstdlib>

namespace nuvex::transport {

core::Endpoint endpoint(const std::string& uri) {
  auto parsed = core::parse_endpoint(uri);
  if (!parsed) {
    ADD_FAILURE() << "bad test URI " << uri << ": " << parsed.error().to_string();
    std::abort();
  }
  return *parsed;
}

ConnectedPair connected_pair(Loop& loop, const std::string& query) {
  auto listener = listen(endpoint("tcp://127.0.0.1:0" + query), loop.executor());
  if (!listener) {
    ADD_FAILURE() << listener.error().to_string();
    std::abort();
  }
  const std::uint16_t port = listener->local_endpoint().port();
  // Started rather than run, so the accept is already pending when the blocking connect below runs
  // on the same loop.
  auto accepted = loop.start(listener->accept());
  auto client = loop.run(connect(endpoint(fmt::format("tcp://127.0.0.1:{}{}", port, query)),
                                 loop.executor(), loop.blocking()));
  if (!client) {
    ADD_FAILURE() << client.error().to_string();
    std::abort();
  }
  if (!finishes_within(accepted)) std::abort();
  auto server = accepted.get();
  if (!server) {
    ADD_FAILURE() << server.error().to_string();
    std::abort();
  }
  return ConnectedPair{std::move(*listener), std::move(*client), std::move(*server)};
}

}  // namespace nuvex::transport
