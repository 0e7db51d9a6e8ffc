// The road of one reliable client message: read the stream to its end,
// decode, authorize, then route to the branch that answers it. The general
// path queues the command, ticks, dispatches and acknowledges.
#include <algorithm>

#include <sodium.h>

#include "base/secret_wipe.hpp"
#include "frontend/connection_task.hpp"
#include "frontend/deferred_events.hpp"
#include "frontend/game_road.hpp"
#include "frontend/saving.hpp"
#include "protocol/debug_format.hpp"
#include "protocol/primitives.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view log_target = "vyr_server";
// What a "decoded reliable client message" line holds besides the message:
// time, level, target, message text, connection id and protocol version.
constexpr std::size_t message_line_overhead = 128;
// A cell's answer longer than this keeps the connection's cell answer turn
// until the client has all of it. Shorter ones (a few hundred records) give
// it up once written, so the cells a client loads together are answered
// without a round trip between them.
constexpr std::size_t held_cell_answer_bytes = 64 * 1024;

using Message = protocol::ReliableClientMessage;
using Handled = std::expected<void, ErrorChain>;
using protocol::RequestRejectStatus;

ErrorChain chain(std::string cause, std::string context) {
    return ErrorChain(std::move(cause)).context(std::move(context));
}

bool is_identity_challenge(const Message& message) {
    const auto* request = message.get_if<Message::Request>();
    return request && request->request.is<protocol::ClientRequest::RequestIdentityChallenge>();
}

// The player a cell message names, if the message is one.
std::optional<PlayerId> named_cell_player(const Message& message) {
    if (const auto* m = message.get_if<Message::EnterCell>()) return m->player_id;
    if (const auto* m = message.get_if<Message::LeaveCell>()) return m->player_id;
    if (const auto* m = message.get_if<Message::LoadSimulationCell>()) return m->player_id;
    if (const auto* m = message.get_if<Message::UnloadSimulationCell>()) return m->player_id;
    return std::nullopt;
}

// Whether the connection's player (or its lack of one) may send this kind.
bool allowed_for(const Message& message, const std::optional<PlayerId>& player) {
    if (message.is<Message::ConnectLocal>() || message.is<Message::ConnectKernel>()) return !player;
    if (const auto named = named_cell_player(message)) return player && *player == *named;
    if (message.is<Message::Request>()) return player || is_identity_challenge(message);
    return player.has_value();
}

struct Road {
    ProofContext context;
    net::Stream& stream;
    Message& message;
    std::optional<std::string> shown_form;        // made when a line first needs it
    ClientLogLimit* client_lines = nullptr;       // none: every line is written
    net::AsyncMutex* cell_answer_turn = nullptr;  // none: answers are not taken in turn
    AnswerSource answer_source;                   // whom the connection's answers are charged to
    // The state `context` names, shared with the tasks a change starts that
    // outlive this stream (frontend/deferred_events.hpp).
    std::shared_ptr<TransportState> shared_state;

    // The message's debug form as lines show it (it hides the proofs' fields
    // and the admin password), cut to a bounded length: a client decides
    // how long a message is.
    const std::string& debug_form() {
        if (!shown_form) {
            shown_form = log::shortened(protocol::to_debug_string(message), ClientLogLimit::max_logged_message_bytes);
        }
        return *shown_form;
    }

    bool may_log_rejection() const { return !client_lines || client_lines->admit(ClientLine::RejectedMessage); }

    // A refused message: a request gets a rejection, anything else an error ack.
    Handled refuse(std::string_view reason) {
        if (const auto* request = message.get_if<Message::Request>()) {
            return send_rejected_response(stream, request->request_id, std::string(reason),
                                          RequestRejectStatus::Unauthorized);
        }
        return send_reliable_ack(stream, false);
    }

    // After a proof: a connection that now speaks for a player has its own
    // line budget from here on, no longer its source's.
    asio::awaitable<void> note_if_joined() {
        if (!client_lines) co_return;
        const auto player = co_await context.authenticated_player.copy();
        if (player) client_lines->mark_joined();
    }

    // Both checks; an empty result means the message may go on.
    asio::awaitable<std::optional<Handled>> authorize() {
        const auto player = co_await context.authenticated_player.copy();
        // A connection that speaks for a player has its own line budget from
        // now on, no longer its source's.
        if (player && client_lines) client_lines->mark_joined();
        if (!allowed_for(message, player)) {
            if (may_log_rejection()) {
                VYR_LOG_WARN(log_target, "rejecting reliable client message for unauthorized connection")
                    .field("connection_id", context.connection_id)
                    .field("reliable", debug_form());
            }
            co_return refuse("connection is not authorized to send this request");
        }
        const auto owner = co_await context.authenticated_player.copy();
        if (!owner) co_return std::nullopt;
        bool owns = false;
        {
            auto registry = co_await context.state.registry.lock();
            owns = registry->owns(*owner, context.connection_id);
        }
        if (owns) co_return std::nullopt;
        if (may_log_rejection()) {
            VYR_LOG_WARN(log_target, "rejecting reliable client message for stale connection ownership")
                .field("connection_id", context.connection_id)
                .field("reliable", debug_form());
        }
        co_return refuse("connection no longer owns this player");
    }

    // The connection ended while its change waited for a save.
    Handled gave_up_waiting() const {
        VYR_LOG_DEBUG(log_target, "connection ended while its change waited for a save")
            .field("connection_id", context.connection_id);
        return {};
    }

    // The common end of a request's and a command's change: the save
    // `change.save` names is on disk before anyone hears of the change,
    // then its messages go out. While the save cannot be written this
    // waits. False when the connection ended meanwhile: its client is told
    // nothing, and its peers hear of the change now (saved) or once a later
    // write, which holds it, succeeds (not saved).
    asio::awaitable<bool> save_then_dispatch(TickResult& change) {
        // The kind is copied into a local and the save awaited into one
        // before either is tested (docs/architecture.md, "Coroutines").
        const SaveAfter save = change.save;
        bool saved = true;
        if (save != SaveAfter::Nothing) saved = co_await save_as(context.state, save, context.connection_ended);
        if (!saved) {
            // The change stays in the session and goes into the next write
            // that succeeds: its peers hear of it then.
            defer_peer_events(shared_state, change);
            co_return false;
        }
        if (context.connection_ended && *context.connection_ended) {
            // Saved, but its client left while it waited: its peers still
            // connected hear of the change.
            co_await dispatch_to_connected(context.state, std::span(&change, 1));
            co_return false;
        }
        co_await dispatch_messages(context.state, change.outbound, client_lines);
        co_return true;
    }

    void log_answered(std::uint64_t request_id, std::size_t response_count) const {
        VYR_LOG_INFO(log_target, "answered client request")
            .field("connection_id", context.connection_id)
            .field("request_id", request_id)
            .field("response_count", response_count);
    }

    // Makes the answer once its network has room for it (answer_budget.hpp):
    // the room is checked under the runtime lock, and the answer made,
    // encoded and charged with nothing awaited in between, so no other
    // request takes the same room. False when the connection ended while
    // the request waited.
    asio::awaitable<bool> answer_in_budget(const Message::Request& request, const PlayerId& player,
                                           RequestAnswer& answer, net::SharedBytes& bytes,
                                           AnswerBudget::Charge& charge) {
        AnswerBudget& budget = context.state.answers;
        for (;;) {
            co_await budget.wait_for_room(answer_source);
            if (context.connection.end()) {
                budget.pass_on(answer_source);
                co_return false;
            }
            auto runtime = co_await context.state.runtime.lock();
            if (!budget.has_room(answer_source)) continue;
            answer = answer_request_locked(*runtime, player, request.request, client_lines);
            runtime.release();
            bytes = std::make_shared<const protocol::Bytes>(
                protocol::encode_reliable_server_response(request.request_id, answer.response));
            // Only the encoded bytes are kept until the client has read them:
            // the answer in objects (a cell's records with their strings) held
            // 3.5 MB for each 1 MB cell answer nobody read.
            answer.response = protocol::ServerResponse{};
            charge = budget.charge(answer_source, bytes->size());
            co_return true;
        }
    }

    asio::awaitable<Handled> answer_request(const Message::Request& request) {
        // A cell's answer may be far larger than the outbound queue; it
        // waits in the connection, shared, as the stream drains. Taken in
        // turn, a connection holds one such answer at most, however many
        // of its streams ask.
        net::AsyncMutex::Guard turn;
        if (cell_answer_turn && request.request.is<protocol::ClientRequest::WorldMutationsForCell>()) {
            turn = co_await cell_answer_turn->lock();
            // The turn may come after the connection ended (a client that
            // stopped reading is closed by the stall rule): nobody to answer.
            if (context.connection.end()) co_return Handled{};
        }
        const auto player = co_await context.authenticated_player.copy();
        RequestAnswer answer;
        net::SharedBytes bytes;
        // Charged to the connection, its block and its network until the
        // client has read it.
        AnswerBudget::Charge charge;
        const bool in_budget = co_await answer_in_budget(request, *player, answer, bytes, charge);
        if (!in_budget) co_return Handled{};
        // The lock is released: the save is written, then the peers hear of
        // the change and the requester gets its answer, as for a report.
        // A refusal is caused by the client, so it counts against the
        // connection's budget of rejected-message lines.
        if (answer.refusal && may_log_rejection()) {
            VYR_LOG_WARN(log_target, answer.refusal->log_message)
                .field("connection_id", context.connection_id)
                .field("request_id", request.request_id)
                .field("error", answer.refusal->error);
        }
        if (answer.saved_in_take && *answer.saved_in_take <= context.state.saved_take) {
            // A repeat whose first answer is on disk changed nothing: it is
            // answered at once, and its peers heard of the change when it
            // was saved.
            answer.save = false;
            answer.outbound.clear();
        }
        // A named local, passed by reference (docs/architecture.md,
        // "Coroutines"). A request's change calls for the save file.
        TickResult change{std::move(answer.outbound), {}, answer.save ? SaveAfter::SaveFile : SaveAfter::Nothing};
        const bool dispatched = co_await save_then_dispatch(change);
        if (!dispatched) co_return gave_up_waiting();
        log_answered(request.request_id, answer.response_count);
        const std::size_t size = bytes->size();
        auto written = write_and_finish(stream, std::move(bytes), "failed writing query response",
                                        "failed finishing query response");
        if (size <= held_cell_answer_bytes) turn.release();
        // The charge and a large cell answer's turn are kept until the client
        // has the whole answer; a stopped stream or a lost connection ends the
        // wait as well.
        if (written) (void)co_await stream.acknowledged();
        co_return written;
    }

    asio::awaitable<Handled> general_path() {
        // Authorized: the connection speaks for this player, and a cell
        // message names this same player.
        const auto player = co_await context.authenticated_player.copy();
        // The command is a named local, not a temporary inside the co_await:
        // this compiler destroys such a temporary twice when the coroutine
        // resumes, which frees a message's strings twice.
        RuntimeCommand command{ClientCommand{*player, std::move(message)}};
        auto result = co_await queue_and_tick(context.state, std::move(command), client_lines);
        const bool accepted = result.errors.empty();
        // What to save is the tick's to say: the family serving the kind
        // declares it for an accepted command, and a refused one still asks
        // for what it or the tick's sweeps changed of the save (an id handed
        // over to a waiting cell), else a kill would forget it.
        const bool dispatched = co_await save_then_dispatch(result);
        if (!dispatched) co_return gave_up_waiting();
        co_return send_reliable_ack(stream, accepted);
    }

    asio::awaitable<Handled> route() {
        if (const auto* request = message.get_if<Message::Request>()) {
            if (is_identity_challenge(message)) {
                co_return co_await answer_identity_challenge(context, stream, request->request_id);
            }
            co_return co_await answer_request(*request);
        }
        if (const auto* proof = message.get_if<Message::ConnectLocal>()) {
            Handled handled = co_await prove_local_identity(context, stream, *proof);
            co_await note_if_joined();
            co_return handled;
        }
        if (const auto* proof = message.get_if<Message::ConnectKernel>()) {
            Handled handled = co_await prove_kernel_identity(context, stream, *proof);
            co_await note_if_joined();
            co_return handled;
        }
        if (const auto* attempt = message.get_if<Message::AdminAuthenticate>()) {
            co_return co_await handle_admin_authenticate(context, stream, *attempt, client_lines);
        }
        co_return co_await general_path();
    }
};

}  // namespace

bool is_admin_attempt_payload(std::span<const std::uint8_t> payload) {
    return payload.size() > protocol::header_size - 1 &&
           payload[protocol::header_size - 1] == Message::AdminAuthenticate::wire_kind;
}

std::span<const std::uint8_t> loggable_payload_prefix(std::span<const std::uint8_t> payload) {
    constexpr std::size_t shown = 16;
    // An admin password attempt is the header, the password's 2-byte length,
    // then the password itself: nothing of it, its length included, may
    // reach a log.
    return payload.first(std::min(payload.size(), is_admin_attempt_payload(payload) ? protocol::header_size : shown));
}

namespace {

std::expected<void, ErrorChain> written_and_finished(net::Stream& stream, std::expected<void, net::StreamError> written,
                                                     std::string_view write_context, std::string_view finish_context) {
    if (!written) return std::unexpected(chain(fmt::format("{}", written.error()), std::string(write_context)));
    if (auto finished = stream.finish(); !finished) {
        return std::unexpected(chain(fmt::format("{}", finished.error()), std::string(finish_context)));
    }
    return {};
}

}  // namespace

std::expected<void, ErrorChain> write_and_finish(net::Stream& stream, std::span<const std::uint8_t> bytes,
                                                 std::string_view write_context, std::string_view finish_context) {
    return written_and_finished(stream, stream.write(bytes), write_context, finish_context);
}

std::expected<void, ErrorChain> write_and_finish(net::Stream& stream, net::SharedBytes bytes,
                                                 std::string_view write_context, std::string_view finish_context) {
    return written_and_finished(stream, stream.write(std::move(bytes)), write_context, finish_context);
}

std::expected<void, ErrorChain> send_reliable_ack(net::Stream& stream, bool accepted) {
    const std::string_view line = accepted ? ack_ok : ack_error;
    return write_and_finish(stream, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()),
                            "failed writing reliable stream acknowledgement",
                            "failed finishing reliable stream acknowledgement");
}

std::expected<void, ErrorChain> send_rejected_response(net::Stream& stream, std::uint64_t request_id,
                                                       std::string reason, RequestRejectStatus status) {
    const auto bytes = protocol::encode_reliable_server_response(
        request_id, protocol::ServerResponse{protocol::ServerResponse::Rejected{status, std::move(reason)}});
    return write_and_finish(stream, bytes, "failed writing request rejection", "failed finishing request rejection");
}

// g++ 12 at -O1 warns that this coroutine's frame is freed by a mismatched
// function (docs/architecture.md, "Coroutines"): a false positive, so it is
// silenced for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<void, ErrorChain>> handle_reliable_stream(net::Stream stream,
                                                                        std::shared_ptr<TransportState> state,
                                                                        net::Connection connection,
                                                                        ConnectionCells cells,
                                                                        std::uint64_t connection_id) {
    auto payload = co_await stream.read_to_end(max_reliable_payload_bytes);
    if (!payload)
        co_return std::unexpected(chain(fmt::format("{}", payload.error()), "failed reading reliable stream payload"));
    // Every stream the client opens writes this line, so a stream flood is
    // held to the connection's budget like any other line it causes.
    const bool admin_attempt = is_admin_attempt_payload(*payload);
    if (log::enabled(log::Level::Debug, log_target) &&
        (!cells.client_lines || cells.client_lines->admit(ClientLine::ReceivedPayload))) {
        const auto shown = loggable_payload_prefix(*payload);
        log::Line line(log::Level::Debug, log_target, "received reliable stream payload");
        line.field("connection_id", connection_id).field("protocol_version", protocol::protocol_version);
        // The size of an admin attempt would tell the password's length.
        if (!admin_attempt) line.field("bytes", payload->size());
        line.field("prefix", protocol::debug::to_debug_string(std::vector<std::uint8_t>(shown.begin(), shown.end())));
    }

    auto decoded = protocol::decode_reliable_client_message(*payload);
    // The raw bytes of an attempt hold the password: gone once decoded.
    if (admin_attempt) sodium_memzero(payload->data(), payload->size());
    // The decoded password is wiped on every way out of this stream, a
    // refused attempt included.
    std::optional<SecretWipe> password_wipe;
    if (decoded) {
        if (auto* attempt = decoded->get_if<Message::AdminAuthenticate>()) password_wipe.emplace(attempt->password);
    }
    if (!decoded)
        co_return std::unexpected(chain(fmt::format("{}", decoded.error()), "failed decoding reliable client message"));
    Road road{ProofContext{*state, connection, connection_id, *cells.authenticated_player, *cells.outstanding_challenge,
                           cells.ended.get()},
              stream,
              *decoded,
              std::nullopt,
              cells.client_lines.get(),
              cells.cell_answer_turn.get(),
              cells.answer_source,
              state};
    // Held to the connection's bytes: the client decides how long the line is.
    if (log::enabled(log::Level::Info, log_target) &&
        (!cells.client_lines || cells.client_lines->admit_message_line())) {
        const std::string& shown = road.debug_form();
        VYR_LOG_INFO(log_target, "decoded reliable client message")
            .field("connection_id", connection_id)
            .field("protocol_version", protocol::protocol_version)
            .field("reliable", shown);
        if (cells.client_lines) cells.client_lines->charge_message_line(shown.size() + message_line_overhead);
    }
    auto refused = co_await road.authorize();
    if (refused) co_return std::move(*refused);
    co_return co_await road.route();
}
#pragma GCC diagnostic pop

}  // namespace vyr::server
