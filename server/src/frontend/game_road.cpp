// The game road's per-message work. Until the reliable-stream road, datagram
// intake and joining are wired to the session, a game connection is served
// but nothing it sends is taken: every stream is answered "vyr/1 error\n"
// and every datagram is dropped.
#include "vyr/server/connection_task.hpp"

namespace vyr::server {

namespace {
constexpr std::size_t max_reliable_payload_bytes = 65'536;
constexpr std::string_view refused_ack = "vyr/1 error\n";
}  // namespace

asio::awaitable<std::expected<void, ErrorChain>> handle_reliable_stream(net::Stream stream,
                                                                       std::shared_ptr<TransportState>,
                                                                       net::Connection, ConnectionCells,
                                                                       std::uint64_t) {
    auto payload = co_await stream.read_to_end(max_reliable_payload_bytes);
    if (!payload) {
        co_return std::unexpected(ErrorChain(payload.error().display()).context("failed reading reliable stream payload"));
    }
    if (auto written = stream.write(refused_ack); !written) {
        co_return std::unexpected(ErrorChain(written.error().display()).context("failed writing reliable stream ack"));
    }
    if (auto finished = stream.finish(); !finished) {
        co_return std::unexpected(ErrorChain(finished.error().display()).context("failed finishing reliable stream"));
    }
    co_return std::expected<void, ErrorChain>{};
}

asio::awaitable<void> run_datagram_reader(net::Connection connection, std::shared_ptr<TransportState>,
                                          std::shared_ptr<AuthenticatedPlayerCell>, std::uint64_t, std::string) {
    while (auto datagram = co_await connection.read_datagram()) {
    }
}

asio::awaitable<void> disconnect_owned_player(TransportState&, std::uint64_t, PlayerId) { co_return; }

}  // namespace vyr::server
