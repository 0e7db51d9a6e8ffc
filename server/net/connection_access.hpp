// Private: the state behind a Connection handle, and a handle for a state,
// for the parts of the endpoint outside connection.cpp (the fan-out batch)
// and for benchmarks that build connections without a network.
#pragma once

#include <memory>
#include <utility>

#include "connection_state.hpp"
#include "net/endpoint.hpp"

namespace vyr::server::net::detail {

struct ConnectionAccess {
    static const std::shared_ptr<ConnectionState>& state(const Connection& connection) { return connection.state_; }
    static Connection handle(std::shared_ptr<ConnectionState> state) { return Connection(std::move(state)); }
};

}  // namespace vyr::server::net::detail
