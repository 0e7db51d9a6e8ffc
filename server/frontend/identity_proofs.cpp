// The identity challenge and the two proofs. Every refusal answers
// "vyr/1 error\n" and closes the connection with its code and reason; a proof
// that passes every check is handed to the registration.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "frontend/game_road.hpp"
#include "protocol/debug_format.hpp"
#include "services/attestation_key.hpp"

namespace vyr::server {

namespace {

// Draws random challenges and checks the signatures clients return over them.
// answer_identity_challenge stores a fresh challenge in the connection's outstanding_challenge
// cell and sends it; a later proof on that connection takes it out again, so a challenge must be
// asked for before each proof. The local road checks a signature by the client's own key; the
// kernel road first needs an attestation that names that key. Both end in
// register_proven_identity, which admits the player and writes the final answer.
constexpr std::string_view log_target = "vyr_server";
using Handled = std::expected<void, ErrorChain>;

// Codes passed to the connection's close. Joining uses 0 for a replaced connection and 1 for a
// full server, so these must stay distinct from both. The local road tells its refusals apart by
// code; the kernel road uses 7 for each of its own and differs in the reason text.
constexpr std::uint64_t code_local_without_challenge = 4;
constexpr std::uint64_t code_local_refused = 5;
constexpr std::uint64_t code_account_required = 6;
constexpr std::uint64_t code_kernel_refused = 7;
constexpr std::string_view ask_for_challenge = "ask for an identity challenge before proving an identity";

// Fills the challenge from the kernel's random source, or returns the system's error text.
std::expected<protocol::Challenge, std::string> draw_challenge() {
    protocol::Challenge challenge{};
    std::size_t filled = 0;
    while (filled < challenge.size()) {
        // getrandom may deliver fewer bytes than asked: after a call that yields 10, the next
        // writes at offset 10 and asks for size - 10. A call interrupted by a signal delivered
        // nothing and is repeated with `filled` unchanged.
        const auto got = ::getrandom(challenge.data() + filled, challenge.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(got);
    }
    return challenge;
}

// Empties the cell in the same locked step that reads it, so two proofs racing on one connection
// cannot both get the challenge. It is used up whether or not the proof then passes; nullopt means
// none was issued or it was already taken.
asio::awaitable<std::optional<protocol::Challenge>> take_challenge(ProofContext& context) {
    auto cell = co_await context.outstanding_challenge.lock();
    co_return std::exchange(*cell, std::nullopt);
}

// Returns success although the client was refused: the refusal has been answered and the
// connection closed, so the caller has no error left to handle. `reason` is a view that must
// outlive the wait inside refuse_and_close; the callers here pass literals or constants.
asio::awaitable<Handled> refuse(ProofContext& context, net::Stream& stream, std::uint64_t code,
                                std::string_view reason) {
    co_await refuse_and_close(stream, context.connection, code, reason);
    co_return Handled{};
}

}  // namespace

asio::awaitable<Handled> answer_identity_challenge(ProofContext context, net::Stream& stream,
                                                   std::uint64_t request_id) {
    const auto challenge = draw_challenge();
    if (!challenge) {
        VYR_LOG_WARN(log_target, "failed drawing an identity challenge nonce")
            .field("connection_id", context.connection_id)
            .field("error", challenge.error());
        // Unlike a failed proof, this rejects one request and leaves the connection open. An
        // earlier challenge stays in the cell, since nothing has been stored yet.
        co_return send_rejected_response(stream, request_id, "could not generate an identity challenge",
                                         protocol::RequestRejectStatus::Rejected);
    }
    {
        // Stored before the response is written, so a proof sent as soon as the client reads the
        // challenge finds it. A second request overwrites the first challenge, and a proof over
        // the older one then fails. The block ends the lock before the write.
        auto cell = co_await context.outstanding_challenge.lock();
        *cell = *challenge;
    }
    VYR_LOG_DEBUG(log_target, "issued an identity challenge")
        .field("connection_id", context.connection_id)
        .field("request_id", request_id);
    const auto bytes = protocol::encode_reliable_server_response(
        request_id, protocol::ServerResponse{protocol::ServerResponse::IdentityChallenge{*challenge}});
    co_return write_and_finish(stream, bytes, "failed writing identity challenge response",
                               "failed finishing identity challenge response");
}

asio::awaitable<Handled> prove_local_identity(ProofContext context, net::Stream& stream,
                                              const protocol::ReliableClientMessage::ConnectLocal& proof) {
    if (!context.state.identity_config.allow_local_accounts) {
        VYR_LOG_INFO(log_target, "closing connection: this server does not accept local accounts")
            .field("connection_id", context.connection_id);
        co_return co_await refuse(context, stream, code_account_required, "this server requires a signed-in account");
    }
    const auto challenge = co_await take_challenge(context);
    if (!challenge) {
        VYR_LOG_INFO(log_target, "closing connection: identity proof with no outstanding challenge")
            .field("connection_id", context.connection_id);
        co_return co_await refuse(context, stream, code_local_without_challenge, ask_for_challenge);
    }
    if (!protocol::verify_player_identity_proof(*challenge, proof.public_key, proof.signature)) {
        VYR_LOG_WARN(log_target, "closing connection: identity proof did not verify")
            .field("connection_id", context.connection_id);
        co_return co_await refuse(context, stream, code_local_refused, "identity proof did not verify");
    }
    // Named, not temporaries in the co_await expression: g++ 12 mishandles
    // the lifetime of such temporaries across the suspension.
    const auto identity = IdentityKey::local(proof.public_key);
    // The name is what the client claims; the identity rests on the public key alone. Registration
    // fills in address_block from the connection's remote address.
    PlayerIdentity profile{proof.username, ""};
    // The last argument is the close code should the session refuse the identity for a reason
    // other than being full.
    co_return co_await register_proven_identity(context, stream, identity, std::move(profile), code_local_refused);
}

// g++ 12 at -O1 warns that this coroutine's frame is freed by a mismatched
// function (docs/architecture.md, "Coroutines"): a false positive, so it is
// silenced for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Handled> prove_kernel_identity(ProofContext context, net::Stream& stream,
                                               const protocol::ReliableClientMessage::ConnectKernel& proof) {
    const auto cid = context.connection_id;
    // Read once and kept for the whole proof, so the key checked for here is the one the
    // attestation is verified with after the waits below. A null `attestation_keys` counts as
    // having no key.
    const auto verification_key =
        context.state.attestation_keys ? context.state.attestation_keys->current() : std::nullopt;
    if (!verification_key) {
        VYR_LOG_INFO(log_target, "closing connection: no kernel attestation verification key has been fetched yet")
            .field("connection_id", cid);
        co_return co_await refuse(context, stream, code_kernel_refused,
                                  "this server has not fetched a kernel attestation verification key yet");
    }
    const auto challenge = co_await take_challenge(context);
    if (!challenge) {
        VYR_LOG_INFO(log_target, "closing connection: kernel identity proof with no outstanding challenge")
            .field("connection_id", cid);
        co_return co_await refuse(context, stream, code_kernel_refused, ask_for_challenge);
    }
    // Decoded without checking the signature, so that a wrong audience or an expired attestation
    // gets its own reason. Nothing from `unverified` reaches the registration.
    const auto unverified = protocol::decode_kernel_attestation(proof.attestation);
    if (!unverified) {
        VYR_LOG_WARN(log_target, "closing connection: kernel attestation is malformed")
            .field("connection_id", cid)
            .field("error", fmt::format("{:?}", unverified.error()));
        co_return co_await refuse(context, stream, code_kernel_refused, "kernel attestation is malformed");
    }
    if (!context.state.server_key) {
        VYR_LOG_INFO(log_target, "closing connection: this server has no identity configured for kernel attestation")
            .field("connection_id", cid);
        co_return co_await refuse(context, stream, code_kernel_refused,
                                  "this server has no identity configured for kernel attestation");
    }
    if (unverified->audience != *context.state.server_key) {
        VYR_LOG_WARN(log_target, "closing connection: kernel attestation names a different server as its audience")
            .field("connection_id", cid);
        co_return co_await refuse(context, stream, code_kernel_refused,
                                  "kernel attestation names a different server as its audience");
    }
    // The time comes from the runtime's clock, read under its lock. The block releases the lock
    // before any refusal, which can wait up to a second for the client and would otherwise hold up
    // the session.
    std::uint64_t now = 0;
    {
        auto runtime = co_await context.state.runtime.lock();
        now = runtime->clock_now_secs();
    }
    // The expiry second itself is already too late: with expires_at_secs 1000, a proof at 999
    // passes and one at 1000 is refused.
    if (unverified->expires_at_secs <= now) {
        VYR_LOG_INFO(log_target, "closing connection: kernel attestation has expired").field("connection_id", cid);
        co_return co_await refuse(context, stream, code_kernel_refused, "kernel attestation has expired");
    }
    // Checks the same bytes that were decoded above, so the audience and expiry already compared
    // are covered by this signature too.
    const auto verified = protocol::verify_kernel_attestation(proof.attestation, *verification_key);
    if (!verified) {
        VYR_LOG_WARN(log_target, "closing connection: kernel attestation did not verify")
            .field("connection_id", cid)
            .field("error", fmt::format("{:?}", verified.error()));
        co_return co_await refuse(context, stream, code_kernel_refused, "kernel attestation did not verify");
    }
    // An attestation by itself does not show who is presenting it. The signature over this
    // connection's challenge shows that the client holds the key the attestation names; without
    // this step a copied attestation would be enough to join.
    if (!protocol::verify_player_identity_proof(*challenge, verified->public_key, proof.signature)) {
        VYR_LOG_WARN(log_target, "closing connection: kernel identity proof did not verify")
            .field("connection_id", cid);
        co_return co_await refuse(context, stream, code_kernel_refused, "kernel identity proof did not verify");
    }
    // Keyed by the attested account, not by the public key as on the local road, and the display
    // name also comes from the verified attestation, not from the client's message.
    const auto identity = IdentityKey::kernel(verified->account_id);
    PlayerIdentity profile{verified->display_name, ""};
    co_return co_await register_proven_identity(context, stream, identity, std::move(profile), code_kernel_refused);
}
#pragma GCC diagnostic pop

}  // namespace vyr::server
