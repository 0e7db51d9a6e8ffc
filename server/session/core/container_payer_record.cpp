/*
 * Packs who pays for a container and its stacks into a table of distinct payers plus one 16-bit
 * index for the creator and one per stack, and unpacks it again. The encoder builds the whole
 * table before writing anything, because the table precedes the indices. Slot 0 is nobody, the
 * fallback for a payer that finds no room.
 */
#include "session/core/container_payer_record.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "session/core/player_block_record.hpp"

namespace vyr::server {

namespace {

// A player id, then a block.
constexpr std::size_t payer_bytes = 8 + 9;

struct PayerHash {
    std::size_t operator()(const ContainerPayer& payer) const noexcept {
        const std::uint64_t player = payer.player ? payer.player->value : 0;
        // Multiplying spreads small player ids over the high bits before the block's hash is mixed
        // in.
        return std::hash<AddressBlock>{}(payer.block) ^ (std::hash<std::uint64_t>{}(player)*0x9e3779b97f4a7c15ull);
    }
};

void write_payer(protocol::Bytes& out, const ContainerPayer& payer) {
    protocol::write_u64(out, payer.player ? payer.player->value : 0);
    write_address_block(out, payer.block);
}

ContainerPayer read_payer(protocol::ByteReader& r) {
    ContainerPayer payer;
    const std::uint64_t player = r.read_u64();
    if (player != 0) payer.player = protocol::PlayerId{player};
    payer.block = read_address_block(r);
    return payer;
}

}  // namespace

protocol::Bytes encode_container_payer_record(const protocol::ContainerIdentity& container,
                                              const ContainerPayer& creator, std::span<const ContainerPayer> adders) {
    // Keeps the count within its 16-bit field; adders beyond it are dropped.
    const std::size_t count = std::min(adders.size(), protocol::max_list_elements);
    // Nobody is always listed first, so a payer past the list has an index.
    std::vector<const ContainerPayer*> listed;
    std::unordered_map<ContainerPayer, std::uint16_t, PayerHash> index_of;
    const ContainerPayer nobody{};
    // Gives a payer's slot, adding it on first sight. The lookup comes before the limit, so payers
    // already listed keep their slot when the table is full. The stored pointers refer to the
    // arguments and to `nobody`, which outlive the list. Creator A and adders A, B, A give the
    // table nobody, A, B, creator index 1 and entry indices 1, 2, 1.
    const auto index = [&](const ContainerPayer& payer) -> std::uint16_t {
        if (const auto it = index_of.find(payer); it != index_of.end()) return it->second;
        if (listed.size() >= max_listed_payers) return 0;
        const auto next = static_cast<std::uint16_t>(listed.size());
        listed.push_back(&payer);
        index_of.emplace(payer, next);
        return next;
    };
    index(nobody);
    // Before the adders, so the creator has a slot even when they fill the table.
    const std::uint16_t creator_index = index(creator);
    std::vector<std::uint16_t> indices;
    indices.reserve(count);
    for (std::size_t i = 0; i < count; ++i) indices.push_back(index(adders[i]));

    protocol::Bytes out;
    protocol::write_container_identity(out, container);
    protocol::write_u16(out, static_cast<std::uint16_t>(listed.size()));
    for (const ContainerPayer* payer : listed) write_payer(out, *payer);
    protocol::write_u16(out, creator_index);
    protocol::write_u16(out, static_cast<std::uint16_t>(count));
    for (const std::uint16_t i : indices) protocol::write_u16(out, i);
    return out;
}

protocol::DecodeResult<ContainerPayerRecord> decode_container_payer_record(protocol::ByteSpan body) {
    const auto too_short =
        std::unexpected(protocol::ProtocolDecodeError::make(protocol::DecodeErrorKind::MessageTooShort));
    protocol::ByteReader r(body);
    ContainerPayerRecord record;
    record.container = protocol::read_container_identity(r);
    const std::size_t payer_count = r.read_u16();
    if (!r.ok()) return std::unexpected(r.error());
    // With a 16-bit count the product cannot overflow: at most 65,535 x 17 = 1,114,095.
    if (r.remaining() < payer_count * payer_bytes) return too_short;
    std::vector<ContainerPayer> payers;
    payers.reserve(payer_count);
    for (std::size_t i = 0; i < payer_count; ++i) payers.push_back(read_payer(r));
    const auto payer_at = [&payers](std::size_t i) { return i < payers.size() ? payers[i] : ContainerPayer{}; };
    record.creator = payer_at(r.read_u16());
    const std::size_t entry_count = r.read_u16();
    if (!r.ok()) return std::unexpected(r.error());
    if (r.remaining() < entry_count * 2) return too_short;
    record.adders.reserve(entry_count);
    for (std::size_t i = 0; i < entry_count; ++i) record.adders.push_back(payer_at(r.read_u16()));
    return r.finish(std::move(record));
}

}  // namespace vyr::server
