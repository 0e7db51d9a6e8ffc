// The wire description the reference document is written from must agree
// with the codecs: for samples of every kind, in every alternative and every
// enumerator, the bytes the description gives are the bytes the encoders
// write, and the decoders read them back as the sample.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "protocol/wire_layout.hpp"

namespace vyr::protocol {
namespace {

using namespace wire;

// Makes samples whose fields all differ, so two fields swapped on the wire
// change the bytes. `round` picks the alternative of every variant and the
// enumerator of every enumeration, and whether optionals are present.
struct Filler {
    std::size_t round = 0;
    std::uint64_t counter = 0;
    // Increments before returning, so the first number of a sample is 1 and zero is not handed
    // out.
    std::uint64_t next() { return ++counter; }
    // True in even rounds. Optionals and the optional base of a placed reference follow it, and
    // lists use it to choose their length.
    bool present() const { return round % 2 == 0; }
};

// Declared ahead because `fill_alternative` calls `fill` and is in turn called from its body.
// Built-in types such as `bool` get no argument-dependent lookup, so a later definition alone
// would not be found for them.
template <class T>
void fill(T& v, Filler& f);

// Turns the runtime index `k` into a compile-time one. The fold tests each `I` in turn, and only
// the matching one emplaces its alternative and fills it; the others evaluate to 0. `k` must be
// below the number of alternatives, or the variant is left as it was.
template <class V, std::size_t... I>
void fill_alternative(V& v, std::size_t k, Filler& f, std::index_sequence<I...>) {
    ((k == I ? (v.value.template emplace<I>(), fill(std::get<I>(v.value), f), 0) : 0), ...);
}

// Braces evaluate left to right, so a fresh filler gives the plugin "P1.esm" and the id 2.
SyncFormId sample_form(Filler& f) { return {fmt::format("P{}.esm", f.next()), static_cast<std::uint32_t>(f.next())}; }

// Interior when the round leaves remainder 1 on division by 3, otherwise exterior. The first
// coordinate is made negative so that sign handling is exercised: negating an unsigned 3 wraps,
// and the cast to 16 bits brings it back to -3.
SyncCellId sample_cell(Filler& f) {
    if (f.round % 3 == 1) return SyncCellId::interior(sample_form(f));
    return SyncCellId::exterior(sample_form(f), static_cast<std::int16_t>(-f.next()),
                                static_cast<std::int16_t>(f.next()));
}

// Branch order matters. `bool` and `std::uint8_t` are integral too, so they must be tested before
// the general integer branch. Types with invariants are built through their factories, and
// whatever matches no branch is filled field by field through `wire_fields_of`.
template <class T>
void fill(T& v, Filler& f) {
    if constexpr (std::is_same_v<T, bool>) {
        v = f.next() % 2 == 0;
    } else if constexpr (std::is_floating_point_v<T>) {
        // A quarter has an exact binary form, so these small values survive the trip and can be
        // compared with `==`.
        v = static_cast<T>(f.next()) + static_cast<T>(0.25);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        // Yields 1 to 250: counter 249 gives 250, and counter 250 wraps to 1.
        v = static_cast<std::uint8_t>(f.next() % 250 + 1);  // a zero shot count reads as 1
    } else if constexpr (std::is_integral_v<T>) {
        // Gives 4, 7, 10 and so on, before narrowing to the field's type.
        v = static_cast<T>(f.next() * 3 + 1);
    } else if constexpr (WireEnum<T>) {
        const auto all = enumerators<T>();
        // Steps through the enumerators by round, so a value is reached only if its index is below
        // the number of rounds.
        v = all[f.round % all.size()];
    } else if constexpr (std::is_same_v<T, std::string>) {
        v = fmt::format("s{}", f.next());
    } else if constexpr (std::is_same_v<T, Bytes>) {
        v = {static_cast<std::uint8_t>(f.next()), static_cast<std::uint8_t>(f.next())};
    } else if constexpr (byte_array<T>::value || value_array<T>::value) {
        for (auto& e : v) fill(e, f);
    } else if constexpr (std::is_same_v<T, PlayerId> || std::is_same_v<T, ServerRefId> || std::is_same_v<T, FormId> ||
                         std::is_same_v<T, SnapshotSequence>) {
        v.value = static_cast<decltype(v.value)>(f.next());
    } else if constexpr (std::is_same_v<T, Vec3>) {
        v = {float(f.next()), float(f.next()), float(f.next())};
    } else if constexpr (std::is_same_v<T, EulerAngles>) {
        v = {float(f.next()), float(f.next()), float(f.next())};
    } else if constexpr (std::is_same_v<T, AnimationSnapshot>) {
        fill(v.sequence, f);
        fill(v.locomotion, f);
        // Each flag takes its own bit of the round. Rounds 1, 2, 4 and 8 set exactly one flag, so
        // two swapped flags show up; round 5 sets `weapon_drawn` and `dead`.
        v.weapon_drawn = (f.round & 1) != 0;
        v.aiming = (f.round & 2) != 0;
        v.dead = (f.round & 4) != 0;
        v.wristpad_open = (f.round & 8) != 0;
        fill(v.aim_pitch, f);
    } else if constexpr (std::is_same_v<T, SyncFormId>) {
        v = sample_form(f);
    } else if constexpr (std::is_same_v<T, SyncCellId>) {
        v = sample_cell(f);
    } else if constexpr (std::is_same_v<T, CellId>) {
        v = f.round % 3 == 1 ? CellId::interior(FormId{static_cast<std::uint32_t>(f.next())})
                             : CellId::exterior(FormId{static_cast<std::uint32_t>(f.next())}, -3, 4);
    } else if constexpr (std::is_same_v<T, ReferenceIdentity>) {
        // Remainder 2 gives a server-created reference, the others a placed one. Since the cell
        // depends on the same remainder and the base on even rounds, rounds 0, 1, 3 and 4 cover a
        // placed reference in both cell forms, with and without a base.
        if (f.round % 3 == 2) {
            v = ReferenceIdentity::server_created(ServerRefId{f.next()}, sample_cell(f), sample_form(f));
        } else {
            v = ReferenceIdentity::static_placed(sample_form(f), sample_cell(f),
                                                 f.present() ? std::optional(sample_form(f)) : std::nullopt);
        }
    } else if constexpr (std::is_same_v<T, EnvironmentScope>) {
        // Three scopes take turns. The interior case builds its cell directly, because
        // `sample_cell` would return an exterior one for this remainder.
        switch (f.round % 3) {
        case 0: v = EnvironmentScope::global_time(); break;
        case 1: v = EnvironmentScope::of_worldspace(sample_form(f)); break;
        default: v = EnvironmentScope::of_interior_cell(SyncCellId::interior(sample_form(f))); break;
        }
    } else if constexpr (is_optional<T>::value) {
        if (f.present()) {
            v.emplace();
            fill(*v, f);
        } else {
            v.reset();
        }
    } else if constexpr (is_vector<T>::value) {
        // One element in even rounds and two in odd ones, so an element that reads too much or too
        // little upsets its neighbour. Empty lists are not sampled here.
        v.resize(f.present() ? 1 : 2);
        for (auto& e : v) fill(e, f);
    } else if constexpr (WireVariant<T>) {
        constexpr std::size_t n = std::variant_size_v<typename T::Variant>;
        fill_alternative(v, f.round % n, f, std::make_index_sequence<n>{});
    } else {
        // The tuple has to refer to the members of `v` itself, since a fill into copies would be
        // lost. The cast removes the const added by the lambda's parameters, which is allowed
        // because `v` is not const.
        std::apply(
            [&](const auto&... field) { (fill(const_cast<std::remove_cvref_t<decltype(field)>&>(field), f), ...); },
            wire_fields_of(v));
    }
}

constexpr std::size_t rounds = 12;  // more than any variant's alternatives or enumeration's values

// Starts a new filler each time, so a sample depends only on its type and round, and a failure can
// be repeated from the trace text.
template <class T>
T sample(std::size_t round) {
    T v{};
    Filler f{round};
    fill(v, f);
    // The actor form of a creation request carries no mods and no workshop.
    auto trim = [](ClientRequest::CreateActorReference& q) {
        q.request.mods.clear();
        q.request.workshop.reset();
    };
    // The request may be sampled alone or wrapped in a message, so both forms are trimmed. In the
    // wrapped form `get_if` gives null unless the round picked this alternative.
    if constexpr (std::is_same_v<T, ClientRequest::CreateActorReference>) trim(v);
    if constexpr (std::is_same_v<T, ReliableClientMessage::Request>) {
        if (auto* q = v.request.template get_if<ClientRequest::CreateActorReference>()) trim(*q);
    }
    return v;
}

// Writes only the header; the caller appends any envelope and then the fields.
Bytes described(const Magic& magic, std::uint8_t kind) {
    Bytes out;
    write_header(out, magic, kind);
    return out;
}

// Calls `check` once per alternative of `V`, in variant order. It passes only a type and no
// argument to deduce from, so `check` must be a lambda with an explicit template parameter.
template <class V, class Check>
void for_each_kind(Check&& check) {
    // clang-format off
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (check.template operator()<std::variant_alternative_t<I, V>>(), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    // clang-format on
}

TEST(WireLayout, ClientMessagesDecodeFromTheirDescription) {
    for_each_kind<ReliableClientMessage::Variant>([]<class M>() {
        for (std::size_t round = 0; round < rounds; ++round) {
            SCOPED_TRACE(fmt::format("{} round {}", M::type_name, round));
            const M value = sample<M>(round);
            Bytes bytes = described(reliable_magic, M::wire_kind);
            put_fields(bytes, value);
            const auto decoded = decode_reliable_client_message(bytes);
            // A failed ASSERT returns from the lambda, which drops this kind's remaining rounds
            // but lets the next kind run.
            ASSERT_TRUE(decoded.has_value()) << fmt::format("{}", decoded.error());
            const M* back = decoded->get_if<M>();
            ASSERT_NE(back, nullptr);
            EXPECT_TRUE(*back == value) << debug::to_debug_string(value) << "\n" << debug::to_debug_string(*back);
        }
    });
}

// Gives every request kind all the rounds. When a whole message is sampled, the round also picks
// the request kind, so each kind meets only some of the field variations there.
TEST(WireLayout, RequestsDecodeFromTheirDescription) {
    for_each_kind<ClientRequest::Variant>([]<class Q>() {
        for (std::size_t round = 0; round < rounds; ++round) {
            SCOPED_TRACE(fmt::format("{} round {}", Q::type_name, round));
            const ReliableClientMessage::Request request{77, ClientRequest(sample<Q>(round))};
            Bytes bytes = described(reliable_magic, ReliableClientMessage::Request::wire_kind);
            put_fields(bytes, request);
            const auto decoded = decode_reliable_client_message(bytes);
            ASSERT_TRUE(decoded.has_value()) << fmt::format("{}", decoded.error());
            const auto* back = decoded->get_if<ReliableClientMessage::Request>();
            ASSERT_NE(back, nullptr);
            EXPECT_TRUE(*back == request) << debug::to_debug_string(request) << "\n" << debug::to_debug_string(*back);
        }
    });
}

// The envelope is written by hand: domain, eight-byte sequence 9, then the event kind. Only the
// payload comes from the description, and its bytes are compared with the encoder's.
TEST(WireLayout, EventsEncodeAsDescribed) {
    for_each_kind<ServerEvent::Variant>([]<class E>() {
        for (std::size_t round = 0; round < rounds; ++round) {
            SCOPED_TRACE(fmt::format("{} round {}", E::type_name, round));
            const E value = sample<E>(round);
            Bytes expected = described(reliable_magic, server_event_message_kind);
            write_u8(expected, 1);  // the global domain
            write_u64(expected, 9);
            write_u8(expected, E::wire_kind);
            put_fields(expected, value);
            EXPECT_EQ(encode_reliable_server_event({EventDomain::global(), 9, ServerEvent(value)}), expected);
        }
    });
}

// Same scheme as for events, with the request id 5 and the response kind as the envelope.
TEST(WireLayout, ResponsesEncodeAsDescribed) {
    for_each_kind<ServerResponse::Variant>([]<class R>() {
        for (std::size_t round = 0; round < rounds; ++round) {
            SCOPED_TRACE(fmt::format("{} round {}", R::type_name, round));
            const R value = sample<R>(round);
            Bytes expected = described(reliable_magic, server_response_message_kind);
            write_u64(expected, 5);
            write_u8(expected, R::wire_kind);
            put_fields(expected, value);
            EXPECT_EQ(encode_reliable_server_response(5, ServerResponse(value)), expected);
        }
    });
}

// Checks both directions from one sample: the encoder must produce the described bytes, and the
// decoder must turn those bytes back into an equal value. The payload follows the header directly,
// with no envelope between them.
template <class T, class Encode, class Decode>
void expect_datagram_as_described(DatagramKind kind, Encode encode, Decode decode) {
    for (std::size_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("{} round {}", type_name_of<T>(), round));
        const T value = sample<T>(round);
        Bytes expected = described(datagram_magic, static_cast<std::uint8_t>(kind));
        put_fields(expected, value);
        EXPECT_EQ(encode(value), expected);
        const auto back = decode(expected);
        ASSERT_TRUE(back.has_value()) << fmt::format("{}", back.error());
        EXPECT_TRUE(*back == value);
    }
}

// The sample type is given explicitly because it cannot be deduced from the codec functions. Each
// kind must be paired with the encoder and decoder of the same type.
TEST(WireLayout, DatagramsEncodeAndDecodeAsDescribed) {
    expect_datagram_as_described<PlayerSnapshot>(DatagramKind::PlayerSnapshot, encode_player_snapshot_datagram,
                                                 decode_player_snapshot_datagram);
    expect_datagram_as_described<HeldObjectTransform>(DatagramKind::HeldObjectMoved, encode_held_object_moved_datagram,
                                                      decode_held_object_moved_datagram);
    expect_datagram_as_described<ObjectTransform>(DatagramKind::ObjectTransform, encode_object_transform_datagram,
                                                  decode_object_transform_datagram);
    expect_datagram_as_described<ActorTransform>(DatagramKind::ActorTransform, encode_actor_transform_datagram,
                                                 decode_actor_transform_datagram);
}

// A reordering `wire_fields` is named in wire order, not declaration order.
TEST(WireLayout, ReorderedFieldsAreNamedInWireOrder) {
    EXPECT_EQ(field_names<ServerEvent::RemoteActorWeaponEvent>(),
              (std::vector<std::string_view>{"actor", "event", "shots", "projectile"}));
    EXPECT_EQ(field_names<ContainerTransactionResult>(),
              (std::vector<std::string_view>{"operation_id", "status", "snapshot"}));
}

}  // namespace
}  // namespace vyr::protocol
