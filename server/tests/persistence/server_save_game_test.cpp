/*
 * Pins down the byte format of the server save file and the rules around it. Saves built in memory
 * are encoded and compared with hand-written bytes, decoded again, rewritten as the files of
 * earlier versions, or damaged so that the decoder's refusal can be compared word for word. The
 * file is a six-byte header followed by sections in a fixed order, each a 64-bit count and then
 * frames of a 32-bit length and a body, with plain 64-bit counters between some of them. Later
 * tests cover the size and list limits that keep an oversized state from being written, and the
 * choice of the next server reference id from a loaded save. The tests share no state, but the
 * byte strings in one test often build on each other, so a change of layout has to be carried
 * through all of them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "older_layouts.hpp"
#include "persistence/server_ref_ids.hpp"
#include "persistence/server_save_game.hpp"
#include "persistence_fixture.hpp"
#include "protocol/records.hpp"

namespace vyr::server {
namespace {

using namespace testing;
using protocol::ContainerIdentity;
using protocol::ContainerSnapshot;
using protocol::PlayerId;
using protocol::ServerRefId;
using Kind = ServerSaveGameError::Kind;
namespace wk = protocol::world_mutation_kind;

// `save` as a file written before version 17 holds it: no maker named.
ServerSaveGame without_makers(ServerSaveGame save) {
    // The parameter is a copy, so the caller's save keeps its makers.
    save.created_actor_makers.clear();
    // An empty mover makes the encoder leave the mover's eight bytes out of the record, which is
    // how the older layout looks.
    for (MovedReferenceRecord& moved : save.moved_references) moved.mover = {};
    return save;
}

// The file of `save` in version `version`'s layout (those before 17 name no
// maker, those before 18 no local cell).
Bytes file_of_version(const ServerSaveGame& save, std::uint16_t version) {
    // The makers have to go before encoding, because the cutting below drops whole sections and
    // can't shorten a record inside its frame.
    const Bytes latest = version >= 18   ? encode_server_save_game(save).value()
                         : version >= 17 ? file_before_local_cells(save)
                                         : file_before_local_cells(without_makers(save));
    // The walk reads from the uncut bytes while this copy is changed, so positions found below
    // stay valid for both.
    Bytes out = latest;
    // Bytes 4 and 5 hold the version, low byte first. Versions below 256 need just the low byte
    // changed, as the high one is already zero.
    out[4] = static_cast<std::uint8_t>(version);
    // Cut what the version lacks, walking the frames of the latest file.
    const auto le = [&latest](std::size_t at, std::size_t n) {
        // Each byte is widened to 64 bits before its shift, since shifts reach 56 bits for an
        // eight-byte number and would overflow an int.
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(latest[at + i]) << (8 * i);
        return v;
    };
    // The first section starts after the four magic bytes and the two version bytes.
    std::size_t pos = 6;
    const auto skip_section = [&] {
        // The count gives the number of frames, not bytes, so the section's end can be found only
        // by stepping through the frames.
        const std::uint64_t count = le(pos, 8);
        pos += 8;
        // A frame takes its four length bytes and its body: with a length of 0x21 the position
        // moves on by 4 + 33 = 37 bytes.
        for (std::uint64_t i = 0; i < count; ++i) pos += 4 + le(pos, 4);
    };
    // Version 1 has two sections, and versions 2 to 5 add one each, so version 3 gives 3 + 1 = 4.
    // Version 6 changed the record layouts and not the number of sections, so it keeps the six of
    // version 5; version 7 adds the identity sessions as the seventh.
    const int sections = version >= 7 ? 7 : version == 6 ? 6 : version + 1;
    for (int s = 0; s < sections; ++s) skip_section();
    // Version 7 ends with the next player id, version 8 with the actors,
    // version 9 with the container payers, version 10 with the next
    // world-mutation sequence, version 11 with the actor cells, version 12
    // with the answers, version 13 with the visitor records, version 14 with
    // the next server reference id, version 15 with the moved references,
    // version 16 with the cell names (versions 17 and 18 add no section).
    if (version >= 7) pos += 8;
    // The steps from here on follow the order of the file. Each one starts where the one before
    // ended, so a skipped or swapped step would read a count from the middle of other data.
    if (version >= 8) skip_section();
    if (version >= 9) {
        skip_section();
        skip_section();
    }
    if (version >= 10) {
        skip_section();
        // Two counters of eight bytes follow the new identities: the next quest sequence, then the
        // next world-mutation sequence.
        pos += 16;
    }
    if (version >= 11) skip_section();
    // Three sections with the same framing: world reference answers, actor reference answers and
    // committed container operations. For versions before 12 the condition fails at once and
    // nothing is skipped.
    for (int answers = 0; version >= 12 && answers < 3; ++answers) skip_section();
    if (version >= 13) skip_section();
    if (version >= 14) pos += 8;
    if (version >= 15) skip_section();
    // From version 16 on the cell names are the last section, so nothing is cut. Earlier versions
    // end exactly at the position reached.
    out.resize(version >= 16 ? latest.size() : pos);
    return out;
}

// A round trip would still pass if writer and reader changed together, so the layout itself is
// held here by literal bytes. Each case fills one or two parts of an otherwise empty save, which
// makes a moved or resized section show up at its place. In the hex text the bars just separate
// fields and quoted text stands for its ASCII bytes.
TEST(ServerSaveGameCodec, GoldenBytes) {
    const std::string head = "'VYRG' 12 00";
    const std::string zero = " 00 00 00 00 00 00 00 00";
    const std::string one = " 01 00 00 00 00 00 00 00";  // no sequence handed out yet
    std::string empty_sections;
    // Seven empty sections stand before the next player id: world mutations, containers, container
    // operations, environments, quests, globals and identity sessions.
    for (int i = 0; i < 7; ++i) empty_sections += zero;
    // No answers, no visitor records, no server reference id taken, no
    // moved references and no cell names.
    const std::string no_answers = zero + zero + zero + zero + zero + zero + zero;

    ServerSaveGame empty;
    empty.next_player_id = 5;
    const Bytes empty_bytes = encode_server_save_game(empty).value();
    // After the player id, the five zeros are the created actors, player blocks, container payers,
    // new identities and the next quest sequence. The one is the next world-mutation sequence, and
    // the zero after it the actor cells.
    EXPECT_EQ(empty_bytes, hex(head + empty_sections + " 05 00 00 00 00 00 00 00" + zero + zero + zero + zero + zero +
                               one + zero + no_answers));
    // 6 header bytes and 22 numbers of eight bytes: 6 + 22 * 8 = 182. A new section or counter
    // changes this total.
    EXPECT_EQ(empty_bytes.size(), 182u);

    ServerSaveGame identity;
    identity.identity_sessions = {{PlayerId{4}, IdentityKey::local(key(1))}};
    identity.next_player_id = 5;
    std::string key_hex;
    // Spells out the 32 key bytes 01 to 20 (hex). With the kind byte in front and the player id
    // behind, the record is 1 + 32 + 8 = 41 bytes, the frame length 29 below.
    for (int i = 1; i <= 32; ++i) key_hex += fmt::format(" {:02X}", i);
    EXPECT_EQ(encode_server_save_game(identity).value(),
              hex(head + zero + zero + zero + zero + zero + zero + " | 01 00 00 00 00 00 00 00 | 29 00 00 00 | 00" +
                  key_hex + " | 04 00 00 00 00 00 00 00 | 05 00 00 00 00 00 00 00" + zero + zero + zero + zero + zero +
                  one + zero + no_answers));

    ServerSaveGame actor;
    actor.created_actors = {protocol::ReferenceIdentity::server_created(
        ServerRefId{3}, protocol::SyncCellId::interior(form(0x10)), form(0x55))};
    actor.next_player_id = 1;
    // The frame length 21 (hex) is 33 bytes: 9 for the identity kind and id, 12 for the interior
    // cell, 11 for the base form, and a final 00 that says no local cell follows.
    EXPECT_EQ(encode_server_save_game(actor).value(),
              hex(head + empty_sections +
                  " 01 00 00 00 00 00 00 00 | 01 00 00 00 00 00 00 00 | 21 00 00 00 | 02 03 00 00 "
                  "00 00 00 00 00 | 01 05 00 'A.esm' 10 00 00 00 | 05 00 'A.esm' 55 00 00 00 | 00" +
                  zero + zero + zero + zero + one + zero + no_answers));
    // Where the creator's address block is known, it follows the identity
    // (its family, then its bits), and reads back; a record without one
    // reads back with no block.
    ServerSaveGame charged = actor;
    // 0xC0000201 is 192.0.2.1. The bits are written as a 64-bit number, low byte first, giving 01
    // 02 00 C0 and four zeros; with the family byte the block adds nine bytes, so the frame grows
    // from 21 to 2A.
    charged.created_actor_blocks = {AddressBlock{0xC0000201, 4}};
    const protocol::Bytes with_block = encode_server_save_game(charged).value();
    EXPECT_EQ(with_block, hex(head + empty_sections +
                              " 01 00 00 00 00 00 00 00 | 01 00 00 00 00 00 00 00 | 2A 00 00 00 | 02 03 00 00 "
                              "00 00 00 00 00 | 01 05 00 'A.esm' 10 00 00 00 | 05 00 'A.esm' 55 00 00 00 | 00 | "
                              "04 01 02 00 C0 00 00 00 00" +
                              zero + zero + zero + zero + one + zero + no_answers));
    // The block's presence is told by the bytes left in the frame, not by a flag, so both the
    // longer and the shorter record have to be read back.
    EXPECT_EQ(decode_server_save_game(with_block)->created_actor_blocks, charged.created_actor_blocks);
    EXPECT_EQ(decode_server_save_game(encode_server_save_game(actor).value())->created_actor_blocks,
              std::vector<AddressBlock>{});
    // Where its creator is known, player 4's id follows the block; an unknown
    // block is then written as nine zero bytes. Both read back.
    const std::string actor_body =
        " 02 03 00 00 00 00 00 00 00 | 01 05 00 'A.esm' 10 00 00 00 | 05 00 'A.esm' 55 00 00 00 | 00 | ";
    // The maker is found by its position after the block, so an unknown block can't be left out
    // once a maker is named. Both rounds therefore give the same length: 33 + 9 + 8 = 50 bytes, or
    // 32 in hex.
    for (const AddressBlock& block : {AddressBlock{0xC0000201, 4}, AddressBlock{}}) {
        ServerSaveGame made = actor;
        made.created_actor_blocks = {block};
        made.created_actor_makers = {PlayerId{4}};
        const protocol::Bytes file = encode_server_save_game(made).value();
        EXPECT_EQ(file,
                  hex(head + empty_sections + " 01 00 00 00 00 00 00 00 | 01 00 00 00 00 00 00 00 | 32 00 00 00 |" +
                      actor_body + (block.known() ? "04 01 02 00 C0" : "00 00 00 00 00") +
                      " 00 00 00 00 | 04 00 00 00 00 00 00 00" + zero + zero + zero + zero + one + zero + no_answers));
        const ServerSaveGame read = decode_server_save_game(file).value();
        EXPECT_EQ(read.created_actor_makers, made.created_actor_makers);
        // The unknown block is a filler in the file and is dropped on reading, so the list comes
        // back empty and not with one unknown entry as in the save that was written.
        EXPECT_EQ(read.created_actor_blocks, block.known() ? made.created_actor_blocks : std::vector<AddressBlock>{});
    }
    // Where it stands in the local cell 0x01000010, that cell follows the
    // identity as a present optional value, and reads back.
    ServerSaveGame placed = actor;
    placed.created_actor_cells = {protocol::CellId::interior(protocol::FormId{0x01000010})};
    const protocol::Bytes placed_file = encode_server_save_game(placed).value();
    // Cutting five characters removes the closing "00 | " of the shared text, the flag for no
    // local cell. The flag 01 and a five-byte cell take its place, so the record is 33 + 5 = 38
    // bytes, 26 in hex.
    EXPECT_EQ(placed_file,
              hex(head + empty_sections + " 01 00 00 00 00 00 00 00 | 01 00 00 00 00 00 00 00 | 26 00 00 00 |" +
                  actor_body.substr(0, actor_body.size() - 5) + " | 01 | 01 10 00 00 01" + zero + zero + zero + zero +
                  one + zero + no_answers));
    // Compares the whole save, so a local cell read as part of a block or maker would be noticed
    // as well.
    EXPECT_EQ(decode_server_save_game(placed_file).value(), placed);

    // Player 4 last proved itself from 192.0.2.1; container 7 was made by
    // player 4 from there, its first stack added by nobody, its second by
    // player 6 from the /64 2001:db8::.
    ServerSaveGame payers;
    payers.next_player_id = 1;
    const AddressBlock v4{0xC0000201, 4};
    // An IPv6 block keeps the upper 64 bits of the address, which is the /64 network. Its low four
    // bytes are zero here, so they come first in the file.
    const AddressBlock v6{0x20010DB800000000, 6};
    payers.player_blocks = {{PlayerId{4}, v4}};
    payers.container_payers = {{empty_container(7).container, {PlayerId{4}, v4}, {{}, {PlayerId{6}, v6}}}};
    // A payer takes 17 bytes, eight for the player id and nine for the block; nobody is 17 zero
    // bytes.
    const std::string nobody = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    // The payer record holds a table of payers and then 16-bit indices into it. Here the table is
    // nobody, player 4 and player 6; the container's maker is index 1, then two stacks follow with
    // indices 0 and 2. The length is 9 + 2 + 3 * 17 + 2 + 2 + 4 = 70, or 46 in hex.
    EXPECT_EQ(encode_server_save_game(payers).value(),
              hex(head + empty_sections + " 01 00 00 00 00 00 00 00" + zero +
                  " | 01 00 00 00 00 00 00 00 | 11 00 00 00 | 04 00 00 00 00 00 00 00 04 01 02 00 C0 00 00 00 00"
                  " | 01 00 00 00 00 00 00 00 | 46 00 00 00 | 02 07 00 00 00 00 00 00 00 | 03 00 | " +
                  nobody +
                  " | 04 00 00 00 00 00 00 00 04 01 02 00 C0 00 00 00 00"
                  " | 06 00 00 00 00 00 00 00 06 00 00 00 00 B8 0D 01 20 | 01 00 | 02 00 | 00 00 02 00" +
                  zero + zero + one + zero + no_answers));

    // 192.0.2.1 made a new identity at 1,000 s; quest numbers go on from 12.
    ServerSaveGame window;
    window.next_player_id = 1;
    window.new_identities = {{1'000, v4}};
    window.next_quest_sequence = 12;
    // The time comes before the block: 1,000 is 3E8 in hex and is written E8 03. The quest counter
    // 12 follows the section directly, with no frame around it.
    EXPECT_EQ(encode_server_save_game(window).value(),
              hex(head + empty_sections + " 01 00 00 00 00 00 00 00" + zero + zero + zero +
                  " | 01 00 00 00 00 00 00 00 | 11 00 00 00 | E8 03 00 00 00 00 00 00 04 01 02 00 C0 00 00 00 00"
                  " | 0C 00 00 00 00 00 00 00" +
                  one + zero + no_answers));

    // Actor 3 walked from its interior into the exterior cell (3, -2) of
    // world space 0x3C.
    ServerSaveGame walked;
    walked.next_player_id = 1;
    // Exterior coordinates are signed 16-bit numbers, low byte first, so 3 becomes 03 00 and -2
    // becomes FE FF. The negative value is there to show a lost sign.
    walked.actor_cells = {{ServerRefId{3}, protocol::SyncCellId::exterior(form(0x3C), 3, -2)}};
    EXPECT_EQ(encode_server_save_game(walked).value(),
              hex(head + empty_sections + " 01 00 00 00 00 00 00 00" + zero + zero + zero + zero + zero + one +
                  " | 01 00 00 00 00 00 00 00 | 18 00 00 00 | 03 00 00 00 00 00 00 00"
                  " | 02 05 00 'A.esm' 3C 00 00 00 03 00 FE FF" +
                  no_answers));

    // Player 4's operation 11 created world reference 9 and its operation 12
    // actor 8; its operation 0x98 committed container revision 3.
    ServerSaveGame answered;
    answered.next_player_id = 1;
    answered.world_reference_answers = {{PlayerId{4}, 11, 9}};
    answered.actor_reference_answers = {{PlayerId{4}, 12, 8}};
    answered.committed_container_operations = {{PlayerId{4}, 0x98, 3}};
    const std::string answer_frame = " | 01 00 00 00 00 00 00 00 | 18 00 00 00 | 04 00 00 00 00 00 00 00";
    // Each of the three lists has its own section, in the order of the assignments above, and the
    // same 24-byte record of player, operation and answer. The different numbers show a swap of
    // two sections.
    EXPECT_EQ(encode_server_save_game(answered).value(),
              hex(head + empty_sections + " 01 00 00 00 00 00 00 00" + zero + zero + zero + zero + zero + one + zero +
                  answer_frame + " 0B 00 00 00 00 00 00 00 09 00 00 00 00 00 00 00" + answer_frame +
                  " 0C 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00" + answer_frame +
                  " 98 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00" + zero + zero + zero + zero));

    // Records 9 and 3 were made by visitors: written ascending, as the
    // session's own save writes them.
    ServerSaveGame visited;
    visited.next_player_id = 1;
    visited.visitor_records = {3, 9};
    // Each visitor record has a frame of its own around its eight-byte number, although the size
    // never varies, so the section can be skipped like the others.
    EXPECT_EQ(encode_server_save_game(visited).value(),
              hex(head + empty_sections + " 01 00 00 00 00 00 00 00" + zero + zero + zero + zero + zero + one + zero +
                  zero + zero + zero + " | 02 00 00 00 00 00 00 00 | 08 00 00 00 | 03 00 00 00 00 00 00 00" +
                  " | 08 00 00 00 | 09 00 00 00 00 00 00 00" + zero + zero + zero));

    // Ids up to 39 were handed out: the counter follows the visitor records.
    ServerSaveGame counted;
    counted.next_player_id = 1;
    counted.next_server_ref_id = 40;
    EXPECT_EQ(encode_server_save_game(counted).value(),
              hex(head + empty_sections + " 01 00 00 00 00 00 00 00" + zero + zero + zero + zero + zero + one + zero +
                  zero + zero + zero + zero + " | 28 00 00 00 00 00 00 00" + zero + zero));

    // Crate 0x20 of interior 0x10 lies in the exterior cell (3, -2) of world
    // space 0x3C: its identity, the cell, and no block (the mover's is not
    // known); with a known block, the block follows.
    ServerSaveGame carried;
    carried.next_player_id = 1;
    carried.moved_references = {
        {protocol::ReferenceIdentity::static_placed(form(0x20), protocol::SyncCellId::interior(form(0x10))),
         protocol::SyncCellId::exterior(form(0x3C), 3, -2), AddressBlock{}, PlayerId{}}};
    const std::string moved_body =
        "01 05 00 'A.esm' 20 00 00 00 01 05 00 'A.esm' 10 00 00 00 00 | 02 05 00 'A.esm' 3C 00 00 00 03 00 FE FF";
    // The file up to the moved references, with the server reference counter as its last zero. The
    // cell name case further down uses it too and adds an empty moved section.
    const std::string before_moves = head + empty_sections + " 01 00 00 00 00 00 00 00" + zero + zero + zero + zero +
                                     zero + one + zero + zero + zero + zero + zero + zero;
    // 25 bytes for the placed identity and 16 for the exterior cell make 41, or 29 in hex. An
    // unknown block without a mover adds nothing; the last zero is the empty cell name section.
    EXPECT_EQ(encode_server_save_game(carried).value(),
              hex(before_moves + " | 01 00 00 00 00 00 00 00 | 29 00 00 00 | " + moved_body + zero));
    // The same record grows in steps, by nine bytes for the block and then by eight for the mover,
    // so its length tells the reader which parts it has: 41, 50 or 58 bytes.
    carried.moved_references[0].block = AddressBlock{0xC0000201, 4};
    EXPECT_EQ(encode_server_save_game(carried).value(),
              hex(before_moves + " | 01 00 00 00 00 00 00 00 | 32 00 00 00 | " + moved_body +
                  " 04 01 02 00 C0 00 00 00 00" + zero));
    EXPECT_EQ(decode_server_save_game(encode_server_save_game(carried).value())->moved_references,
              carried.moved_references);
    // Its mover, player 6, follows the block.
    carried.moved_references[0].mover = PlayerId{6};
    EXPECT_EQ(encode_server_save_game(carried).value(),
              hex(before_moves + " | 01 00 00 00 00 00 00 00 | 3A 00 00 00 | " + moved_body +
                  " 04 01 02 00 C0 00 00 00 00 | 06 00 00 00 00 00 00 00" + zero));
    EXPECT_EQ(decode_server_save_game(encode_server_save_game(carried).value())->moved_references,
              carried.moved_references);

    // Interior cell 0x100010 names the local cell 0x01000010, simulated last
    // under it by player 4: the last section, after the empty moved
    // references, the portable id, the local cell, then the simulator.
    ServerSaveGame named;
    named.next_player_id = 1;
    named.cell_names = {{protocol::SyncCellId::interior(form(0x10)),
                         protocol::CellId::interior(protocol::FormId{0x01000010}), PlayerId{4}}};
    // The length 19 (hex) is 25 bytes: 12 for the portable cell, 5 for the local one and 8 for the
    // simulator.
    EXPECT_EQ(encode_server_save_game(named).value(),
              hex(before_moves + zero + " | 01 00 00 00 00 00 00 00 | 19 00 00 00 | 01 05 00 'A.esm' 10 00 00 00" +
                  " | 01 10 00 00 01 | 04 00 00 00 00 00 00 00"));
    EXPECT_EQ(decode_server_save_game(encode_server_save_game(named).value())->cell_names, named.cell_names);

    // Record 5 is held; records 6 to 8 were told to clients and have since
    // been taken out, so the next is 9.
    ServerSaveGame one_mutation;
    one_mutation.world_mutations = {open_record(5)};
    one_mutation.next_player_id = 1;
    // The counter can't be worked out from the records: the highest one held is 5, which would
    // give 6 and hand out numbers clients have already seen. That is why it has a place of its own
    // in the file.
    one_mutation.next_world_mutation_sequence = 9;
    const std::string record_hex =
        "05 00 00 00 00 00 00 00 | 01 05 00 'A.esm' 10 00 00 00 | 01 05 00 'A.esm' 20 00 00 00 01 05 00 'A.esm' 10 00 "
        "00 00 00 | 03 01 | 03 00 00 00 00 00 00 00 | 09 00 00 00 00 00 00 00 | 22 11 00 00 00 00 00 00";
    EXPECT_EQ(encode_server_save_game(one_mutation).value(),
              hex(head + " 01 00 00 00 00 00 00 00 | 47 00 00 00 | " + record_hex + zero + zero + zero + zero + zero +
                  zero + " | 01 00 00 00 00 00 00 00" + zero + zero + zero + zero + zero +
                  " | 09 00 00 00 00 00 00 00" + zero + no_answers));
}

TEST(ServerSaveGameCodec, RoundTripKeepsEveryListInOrder) {
    const ServerSaveGame save = full_save();
    // Comparing the whole save covers each field that its equality looks at, along with the order
    // within the lists.
    EXPECT_EQ(decode_server_save_game(encode_server_save_game(save).value()).value(), save);
}

// A section the file's version lacks must come back as its default value, and one it has must come
// back in full. The thresholds in the expectations are the versions in which each part was added,
// so they have to agree with the walk in file_of_version.
TEST(ServerSaveGameCodec, ReadsEveryOlderVersionWithTheSectionsItHas) {
    const ServerSaveGame save = full_save();
    const ServerSaveGame unnamed = without_makers(save);
    const ServerSaveGame unplaced = without_local_cells(save);
    // Ends at 17, since the round trip above covers the current layout.
    for (std::uint16_t version = 1; version <= 17; ++version) {
        const auto read = decode_server_save_game(file_of_version(save, version));
        // The text is built only when the check fails, so error() is not called on a successful
        // read.
        ASSERT_TRUE(read.has_value()) << version << ": " << fmt::format("{}", read.error());
        // For versions 1 to 5 the records are read with the older layouts though their frames hold
        // current bytes, so full_save has to keep to records that mean the same in both. A stack
        // without mods does: its two zero bytes are an empty mod list now and were two absent
        // optionals before.
        EXPECT_EQ(read->world_mutations, save.world_mutations) << version;
        EXPECT_EQ(read->containers, save.containers) << version;
        EXPECT_EQ(read->container_operations.size(), version >= 2 ? 1u : 0u) << version;
        EXPECT_EQ(read->environments.size(), version >= 3 ? 1u : 0u) << version;
        EXPECT_EQ(read->quests.size(), version >= 4 ? 1u : 0u) << version;
        EXPECT_EQ(read->globals.size(), version >= 5 ? 1u : 0u) << version;
        // Versions 5 and 6 both stop after the globals, so identity sessions and the next player
        // id first appear with version 7.
        EXPECT_EQ(read->identity_sessions.size(), version >= 7 ? 2u : 0u) << version;
        EXPECT_EQ(read->next_player_id, version >= 7 ? 7u : 0u) << version;
        EXPECT_EQ(read->created_actors.size(), version >= 8 ? 1u : 0u) << version;
        // Tells a file that has no created actors from one too old to say so. An empty version 8
        // file gives true, a version 7 file false.
        EXPECT_EQ(read->holds_created_actors, version >= 8) << version;
        EXPECT_EQ(read->player_blocks, version >= 9 ? save.player_blocks : std::vector<PlayerBlockRecord>{}) << version;
        EXPECT_EQ(read->container_payers.size(), version >= 9 ? 1u : 0u) << version;
        // An older file falls back to 1 and not 0, as 1 is the value that stands for no sequence
        // handed out yet.
        EXPECT_EQ(read->next_world_mutation_sequence, version >= 10 ? save.next_world_mutation_sequence : 1u)
            << version;
        EXPECT_EQ(read->new_identities, version >= 10 ? save.new_identities : std::vector<NewIdentityRecord>{})
            << version;
        EXPECT_EQ(read->next_quest_sequence, version >= 10 ? 12u : 0u) << version;
        EXPECT_EQ(read->actor_cells, version >= 11 ? save.actor_cells : std::vector<ActorCellRecord>{}) << version;
        const std::vector<OperationAnswerRecord> none;
        EXPECT_EQ(read->world_reference_answers, version >= 12 ? save.world_reference_answers : none) << version;
        EXPECT_EQ(read->actor_reference_answers, version >= 12 ? save.actor_reference_answers : none) << version;
        EXPECT_EQ(read->committed_container_operations, version >= 12 ? save.committed_container_operations : none)
            << version;
        EXPECT_EQ(read->visitor_records, version >= 13 ? save.visitor_records : std::vector<std::uint64_t>{})
            << version;
        EXPECT_EQ(read->next_server_ref_id, version >= 14 ? save.next_server_ref_id : 0u) << version;
        // Three results are possible: version 17 keeps the movers, versions 15 and 16 have the
        // records without them, and anything older has no records at all.
        EXPECT_EQ(read->moved_references, version >= 17   ? save.moved_references
                                          : version >= 15 ? unnamed.moved_references
                                                          : std::vector<MovedReferenceRecord>{})
            << version;
        // The blocks came with the created actors themselves in version 8, nine versions before
        // the makers that are written behind them.
        EXPECT_EQ(read->created_actor_blocks, version >= 8 ? save.created_actor_blocks : std::vector<AddressBlock>{})
            << version;
        EXPECT_EQ(read->created_actor_makers,
                  version >= 17 ? save.created_actor_makers : std::vector<protocol::PlayerId>{})
            << version;
        // The local cell of an actor is new in version 18, so none of the versions in this loop
        // can hold one.
        EXPECT_TRUE(read->created_actor_cells.empty()) << version;
        EXPECT_EQ(read->cell_names, version >= 16 ? unplaced.cell_names : std::vector<CellNameRecord>{}) << version;
    }
    // The smallest older file: a version 1 header and two zero counts.
    const auto v1 = decode_server_save_game(cat({hex("'VYRG' 01 00"), u64le(0), u64le(0)}));
    ASSERT_TRUE(v1.has_value());
    ServerSaveGame nothing;
    // The default is true, so it has to be cleared here to match what reading a version 1 file
    // gives.
    nothing.holds_created_actors = false;
    EXPECT_EQ(v1.value(), nothing);
}

TEST(ServerSaveGameCodec, VersionsUpToFiveUseTheOlderRecordLayouts) {
    // A created reference in the older layout: no mod list after the count.
    const Bytes old_created = hex(
        "07 00 00 00 00 00 00 00 | 01 05 00 'A.esm' 10 00 00 00 | 01 05 00 'A.esm' 20 00 00 00 01 05 00 'A.esm' 10 "
        "00 00 00 00 | 02 | 00 00 80 3F 00 00 00 40 00 00 40 40 | 00 00 00 00 00 00 00 00 00 00 00 00 | 02 00 00 00 | "
        "04 00 00 00 00 00 00 00 | 01 00 00 00 00 00 00 00 | 10 00 00 00 00 00 00 00");
    // A container stack in the older layout: two skipped optionals, no mods.
    const Bytes old_container =
        hex("02 07 00 00 00 00 00 00 00 | 03 00 00 00 00 00 00 00 | 01 00 | 05 00 'A.esm' 80 00 "
            "00 00 | 01 AA BB | 00 | 05 00 00 00");
    // An operation record puts the player id, the operation id and a status byte before the
    // container, which is written in the same older layout as in the container section.
    const Bytes old_operation = cat({u64le(2), hex("99 00 00 00 00 00 00 00 01"), old_container});
    // Only the version number differs between calls. Six sections suit both 5 and 6, so a
    // different result can come only from the choice of record layouts.
    const auto file = [&](std::uint16_t version) {
        Bytes f = hex("'VYRG'");
        protocol::write_u16(f, version);
        return cat({f, u64le(1), frame(old_created), u64le(1), frame(old_container), u64le(1), frame(old_operation),
                    u64le(0), u64le(0), u64le(0)});
    };
    const auto v5 = decode_server_save_game(file(5));
    ASSERT_TRUE(v5.has_value()) << fmt::format("{}", v5.error());
    // get_if gives null when the mutation is of another kind, so the pointer is checked before it
    // is used below.
    const auto* made = v5->world_mutations.at(0).mutation.kind.get_if<wk::ReferenceCreated>();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->count, 2u);
    // The reporter is the first number after the count. Reading it correctly shows that the
    // missing mod list was not looked for; the same goes for the stack count 5, which stands
    // behind the two skipped optionals.
    EXPECT_EQ(v5->world_mutations[0].reporter, PlayerId{4});
    EXPECT_EQ(v5->containers.at(0).entries.at(0).count, 5u);
    // Both come from the same container bytes, one on its own and one inside the operation, so the
    // older layout must be used in both places.
    EXPECT_EQ(v5->container_operations.at(0).result.snapshot, v5->containers[0]);

    // Version 6 reads the same bytes with the current layouts and refuses them.
    const auto v6 = decode_server_save_game(file(6));
    ASSERT_FALSE(v6.has_value());
    // Sections are read in file order, so the created reference in the first one fails before the
    // container is reached: the bytes after its count are taken for a mod list.
    EXPECT_EQ(v6.error().kind, Kind::WorldMutationDecode);
}

// One damaged file: a name that marks it in the test output, its bytes, and the full text of the
// error that decoding it must give.
struct Refusal {
    std::string name;
    Bytes bytes;
    std::string text;
};

TEST(ServerSaveGameCodec, RefusalsCarryTheirTexts) {
    // In an empty save each section is just its eight-byte count, so every cut by a multiple of
    // eight below falls between two sections or counters. A new section at the end of the format
    // shifts all of these offsets.
    const Bytes latest = encode_server_save_game(ServerSaveGame{}).value();
    // The file without its last section (the cell names), and without the
    // moved references before it.
    const Bytes no_cell_names(latest.begin(), latest.end() - 8);
    const Bytes no_moves(latest.begin(), latest.end() - 16);
    const auto with_moved = [&](const Bytes& body) { return cat({no_moves, u64le(1), frame(body), u64le(0)}); };
    // Takes the file by value and changes its low version byte, so the same body can be read under
    // an older version's rules and the shared pieces stay as they are.
    const auto as_version = [](std::uint8_t version, Bytes file) {
        file[4] = version;
        return file;
    };
    const Bytes crate_in_cellar =
        hex("01 05 00 'A.esm' 20 00 00 00 01 05 00 'A.esm' 10 00 00 00 00 | 01 05 00 'A.esm' 11 00 00 00");
    const Bytes v4_block = hex("04 01 02 00 C0 00 00 00 00");
    // Leaves out the closing flag for a local cell, because this body goes into a version 14 file,
    // where the record can go on with a block right after the base form.
    const Bytes actor_3 = hex("02 03 00 00 00 00 00 00 00 | 01 05 00 'A.esm' 10 00 00 00 | 05 00 'A.esm' 55 00 00 00");
    // The cases below cut what follows as a version 14 file, which ends with
    // the next server reference id.
    Bytes empty = no_moves;
    // Versions 15 and 16 added the two sections already cut off, so with the version byte lowered
    // this is a complete file.
    empty[4] = 14;
    // The file without its last number, the next server reference id.
    const Bytes no_counter(empty.begin(), empty.end() - 8);
    // Twelve numbers go: the next player id, the created actors, player blocks, payers, new
    // identities, both sequences, the actor cells, three answer lists and the visitor records, 12
    // * 8 = 96. The cuts below drop fewer of them; 48, for example, starts at the next
    // world-mutation sequence.
    const Bytes no_trailer(no_counter.begin(), no_counter.end() - 96);
    const Bytes no_next_sequence(no_counter.begin(), no_counter.end() - 48);
    const Bytes no_actor_cells(no_counter.begin(), no_counter.end() - 40);
    const Bytes no_answers(no_counter.begin(), no_counter.end() - 32);
    const Bytes no_visitors(no_counter.begin(), no_counter.end() - 8);
    // The file up to its created actors, and the zero counts and counters
    // after them.
    const Bytes before_actors(no_counter.begin(), no_counter.end() - 88);
    // The three answer sections and the visitor records, all empty, the
    // counter and no cell names.
    const Bytes answers = cat({u64le(0), u64le(0), u64le(0), u64le(0), u64le(0), u64le(0)});
    const Bytes no_blocks_or_payers = cat({u64le(0), u64le(0), u64le(0), u64le(0), u64le(1), u64le(0), answers});
    const auto with_block = [&](const Bytes& body) {
        return cat({before_actors, u64le(0), u64le(1), frame(body), u64le(0), u64le(0), u64le(0), u64le(1), u64le(0),
                    answers});
    };
    const auto with_payers = [&](const Bytes& body) {
        return cat({before_actors, u64le(0), u64le(0), u64le(1), frame(body), u64le(0), u64le(0), u64le(1), u64le(0),
                    answers});
    };
    const auto with_new_identity = [&](const Bytes& body) {
        return cat({before_actors, u64le(0), u64le(0), u64le(0), u64le(1), frame(body), u64le(0), u64le(1), u64le(0),
                    answers});
    };
    const auto with_actor_cell = [&](const Bytes& body) {
        return cat({no_actor_cells, u64le(1), frame(body), answers});
    };
    // A world reference answer, then the two other sections and the
    // visitor records empty.
    const auto with_answer = [&](const Bytes& body) {
        return cat({no_answers, u64le(1), frame(body), u64le(0), u64le(0), u64le(0), u64le(0), u64le(0)});
    };
    const Bytes container_7 = hex("02 07 00 00 00 00 00 00 00");
    const Bytes v7_head = hex("'VYRG' 07 00");
    std::string six_zero_counts;
    for (int i = 0; i < 6; ++i) six_zero_counts += " 00 00 00 00 00 00 00 00";
    const Bytes before_identities = cat({v7_head, hex(six_zero_counts)});
    // In version 7 the identity sessions are the seventh section, hence six zero counts in front;
    // the number behind the frame is the next player id.
    const auto with_identity = [&](const Bytes& body) {
        return cat({before_identities, u64le(1), frame(body), u64le(1)});
    };
    const auto with_operation = [&](const Bytes& body) {
        // A zero count takes 24 characters of this text, eight times a space and two digits, so
        // the cut keeps four whole counts.
        return cat({v7_head, u64le(0), u64le(0), u64le(1), frame(body), hex(six_zero_counts.substr(0, 24 * 4))});
    };
    const auto with_quest = [&](const Bytes& body) {
        return cat(
            {v7_head, u64le(0), u64le(0), u64le(0), u64le(0), u64le(1), frame(body), u64le(0), u64le(0), u64le(1)});
    };
    // The quest record has its own length in front, and the stage list follows it. The list claims
    // two stages and holds one, so the reader runs out of bytes inside a frame whose own length is
    // right.
    Bytes quest_body;
    const Bytes quest_record = protocol::encode_quest_record(full_save().quests[0].record);
    protocol::write_u32(quest_body, static_cast<std::uint32_t>(quest_record.size()));
    protocol::write_raw(quest_body, quest_record);
    protocol::write_u16(quest_body, 2);  // two stages claimed, one present
    protocol::write_u16(quest_body, 10);
    // The length bytes 01 00 10 00 are 0x100001, or 1,048,577. No body follows, so the length has
    // to be refused before any bytes are asked for.
    Bytes length_1mib_plus_1 = cat({v7_head, u64le(1), hex("01 00 10 00")});

    // Some cases come in pairs that hold one rule from both sides. The simulator of a cell name is
    // required in version 18 and left over as eight trailing bytes in version 17; a moved
    // reference's mover is likewise surplus in version 16. Nine zero bytes stand for an unknown
    // block only when a mover follows, so without one they are refused. A claimed count larger
    // than the data must end in a short read, not in a large allocation. Block families and
    // identity kinds share the text "unsupported message kind".
    const std::vector<Refusal> cases = {
        {"three bytes", hex("'VYR'"), "server save game is too short"},
        {"other magic", hex("'VYRW' 07 00"), "bad server save game magic [86, 89, 82, 87]"},
        {"magic alone and a byte", hex("'VYRG' 07"), "server save game is too short"},
        {"version 0", hex("'VYRG' 00 00"), "unsupported server save game version 0"},
        {"version 19", hex("'VYRG' 13 00"), "unsupported server save game version 19"},
        {"no moved reference section", no_moves, "server save game is too short"},
        {"moved reference of cell kind 3",
         with_moved(hex("01 05 00 'A.esm' 20 00 00 00 01 05 00 'A.esm' 10 00 00 00 00 | 03 05 00 'A.esm' 11 00 00 00")),
         "failed to decode moved reference record: unsupported cell kind 3"},
        {"moved reference of block family 5",
         with_moved(hex("01 05 00 'A.esm' 20 00 00 00 01 05 00 'A.esm' 10 00 00 00 00 | 01 05 00 'A.esm' 11 00 00 00 "
                        "| 05 01 02 00 C0 00 00 00 00")),
         "failed to decode moved reference record: unsupported message kind 5"},
        {"moved reference of mover 0", with_moved(cat({crate_in_cellar, v4_block, u64le(0)})),
         "failed to decode moved reference record: invalid player id 0"},
        {"moved reference of the zero block and no mover", with_moved(cat({crate_in_cellar, Bytes(9, 0)})),
         "failed to decode moved reference record: unsupported message kind 0"},
        {"moved reference naming its mover in a version 16 file",
         as_version(16, with_moved(cat({crate_in_cellar, v4_block, u64le(6)}))),
         "failed to decode moved reference record: message has 8 trailing bytes"},
        {"cell name of kind 3",
         cat({no_cell_names, u64le(1), frame(hex("03 05 00 'A.esm' 10 00 00 00 01 10 00 00 00"))}),
         "failed to decode cell name record: unsupported cell kind 3"},
        {"cell name without its cell", cat({no_cell_names, u64le(1), frame(hex("01 05 00 'A.esm' 10 00 00 00"))}),
         "failed to decode cell name record: message too short"},
        {"cell name without its simulator",
         cat({no_cell_names, u64le(1), frame(hex("01 05 00 'A.esm' 10 00 00 00 01 10 00 00 00"))}),
         "failed to decode cell name record: message too short"},
        {"cell name naming its simulator in a version 17 file",
         as_version(17, cat({no_cell_names, u64le(1),
                             frame(cat({hex("01 05 00 'A.esm' 10 00 00 00 01 10 00 00 00"), u64le(4)}))})),
         "failed to decode cell name record: message has 8 trailing bytes"},
        {"no cell name section", no_cell_names, "server save game is too short"},
        {"no server reference counter", no_counter, "server save game is too short"},
        {"visitor record of 3 bytes", cat({no_visitors, u64le(1), frame(hex("01 02 03"))}),
         "failed to decode visitor record: message too short"},
        {"visitor record of 9 bytes", cat({no_visitors, u64le(1), frame(Bytes(9, 1))}),
         "failed to decode visitor record: message has 1 trailing bytes"},
        {"no visitor section", no_visitors, "server save game is too short"},
        {"answer of player 0", with_answer(cat({u64le(0), u64le(1), u64le(2)})),
         "failed to decode operation answer record: invalid player id 0"},
        {"answer cut", with_answer(cat({u64le(4), u64le(1)})),
         "failed to decode operation answer record: message too short"},
        {"no answer sections", no_answers, "server save game is too short"},
        {"actor cell of id 0", with_actor_cell(cat({u64le(0), hex("01 05 00 'A.esm' 10 00 00 00")})),
         "failed to decode actor cell record: invalid server reference id 0"},
        {"actor cell of kind 3", with_actor_cell(cat({u64le(3), hex("03 05 00 'A.esm' 10 00 00 00")})),
         "failed to decode actor cell record: unsupported cell kind 3"},
        {"no actor cell section", no_actor_cells, "server save game is too short"},
        {"new identity of family 5", with_new_identity(cat({u64le(1'000), hex("05"), u64le(1)})),
         "failed to decode new identity record: unsupported message kind 5"},
        {"new identity cut", with_new_identity(cat({u64le(1'000), hex("04")})),
         "failed to decode new identity record: message too short"},
        {"no quest counter", cat({before_actors, u64le(0), u64le(0), u64le(0), u64le(0)}),
         "server save game is too short"},
        {"created actor of the placed kind",
         cat({before_actors, u64le(1), frame(hex("01 05 00 'A.esm' 10 00 00 00 | 01 05 00 'A.esm' 20 00 00 00 00")),
              no_blocks_or_payers}),
         "failed to decode created actor record: unsupported reference identity kind 1"},
        {"created actor naming its maker in a version 14 file",
         cat({before_actors, u64le(1), frame(cat({actor_3, v4_block, u64le(4)})), no_blocks_or_payers}),
         "failed to decode created actor record: message has 8 trailing bytes"},
        {"block of family 5", with_block(cat({u64le(4), hex("05"), u64le(1)})),
         "failed to decode player block record: unsupported message kind 5"},
        {"block not known", with_block(cat({u64le(4), hex("00"), u64le(0)})),
         "failed to decode player block record: unsupported message kind 0"},
        {"block of player 0", with_block(cat({u64le(0), hex("04"), u64le(1)})),
         "failed to decode player block record: invalid player id 0"},
        {"block cut", with_block(cat({u64le(4), hex("04")})),
         "failed to decode player block record: message too short"},
        // A forged count reserves nothing: 65,535 payers claimed, none there.
        {"payers claimed past the body", with_payers(cat({container_7, hex("FF FF")})),
         "failed to decode container payer record: message too short"},
        {"indices claimed past the body", with_payers(cat({container_7, hex("00 00 | 00 00 | FF FF | 00 00")})),
         "failed to decode container payer record: message too short"},
        {"payer of family 9",
         with_payers(cat({container_7, hex("01 00"), u64le(4), hex("09"), u64le(1), hex("00 00 00 00")})),
         "failed to decode container payer record: unsupported message kind 9"},
        {"no next player id", no_trailer, "server save game is too short"},
        {"no next world-mutation sequence", no_next_sequence, "server save game is too short"},
        {"a byte after the trailer", cat({empty, hex("00")}), "server save game has 1 trailing bytes"},
        {"frame above the limit", length_1mib_plus_1, "server save game record is too large (1048577 bytes)"},
        {"forged count, no records", cat({v7_head, hex("FF FF FF FF FF FF FF FF")}), "server save game is too short"},
        {"identity kind 2", with_identity(hex("02 00 00 00 00 00 00 00 01")),
         "failed to decode identity session record: unsupported message kind 2"},
        {"kernel identity framed as 41 bytes", with_identity(cat({hex("01"), Bytes(32, 7), u64le(1)})),
         "failed to decode identity session record: message too short"},
        {"identity player 0", with_identity(cat({hex("00"), Bytes(32, 7), u64le(0)})),
         "failed to decode identity session record: invalid player id 0"},
        {"operation player 0",
         with_operation(cat(
             {u64le(0), hex("99 00 00 00 00 00 00 00 01"), protocol::encode_container_snapshot(empty_container(7))})),
         "failed to decode container operation record: invalid player id 0"},
        {"operation of 7 bytes", with_operation(Bytes(7, 1)),
         "failed to decode container operation record: message too short"},
        {"quest stage count one too many", with_quest(quest_body), "failed to decode quest record: message too short"},
        {"mutation body cut", cat({v7_head, u64le(1), frame(hex("05 00"))}),
         "failed to decode world mutation record: message too short"},
    };
    for (const Refusal& c : cases) {
        const auto r = decode_server_save_game(c.bytes);
        // Stops the test at the first file that is accepted, as there is no error to read from it.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(fmt::format("{}", r.error()), c.text) << c.name;
    }
}

TEST(ServerSaveGameCodec, FrameLimitIsInclusiveAndTestedBeforeTheLength) {
    // 1,048,576 bytes of body pass the frame check and reach the decoder,
    // which refuses the filler; one byte more is refused as too large.
    Bytes at_limit = cat({hex("'VYRG' 07 00"), u64le(1), hex("00 00 10 00")});
    // Adds a body of zeros exactly as long as the header claims, so the file isn't short and the
    // refusal must come from the record decoder.
    at_limit.resize(at_limit.size() + record_body_limit, 0);
    EXPECT_EQ(decode_server_save_game(at_limit).error().kind, Kind::WorldMutationDecode);
    // The file ends right after the length. If the reader looked for the body first, this would be
    // reported as too short instead of too large.
    const ServerSaveGameError over =
        decode_server_save_game(cat({hex("'VYRG' 07 00"), u64le(1), hex("01 00 10 00")})).error();
    EXPECT_EQ(fmt::format("{:?}", over), "RecordTooLarge(1048577)");
}

// A container holding `entries` stacks whose item names are `plugin_bytes`
// long; each entry is 2 + plugin + 4 (item) + 2 (no mods) + 4 (count) bytes.
ContainerSnapshot container_of(std::size_t entries, std::size_t plugin_bytes) {
    ContainerSnapshot s = empty_container(7);
    for (std::size_t i = 0; i < entries; ++i) {
        // The running number makes each item different, and a count of 1 with no mods keeps every
        // entry at 12 bytes plus its plugin name.
        s.entries.push_back({{{std::string(plugin_bytes, 'p'), static_cast<std::uint32_t>(i)}, {}}, 1});
    }
    return s;
}

TEST(ServerSaveGameLimits, TheLargestContainerThatFitsSavesAndOneByteMoreIsRefused) {
    // Head: identity 9 + revision 8 + count 2 = 19 bytes; full entries of 268.
    constexpr std::size_t head = 19, entry = 12 + 256;
    // The container limit lies 17 bytes below the frame limit, at 1,048,559, which gives
    // (1,048,559 - 19) / 268 = 3,912 full entries.
    constexpr std::size_t full = (container_snapshot_limit - head) / entry;
    ContainerSnapshot largest = container_of(full, 256);
    // 1,048,540 - 3,912 * 268 leaves 124 bytes, so the last entry gets a name of 124 - 12 = 112
    // bytes and fills the snapshot to the limit. The remainder must be at least 12, or the length
    // of that name would wrap around.
    const std::size_t rest = container_snapshot_limit - head - full * entry;
    largest.entries.push_back({{{std::string(rest - 12, 'q'), 1}, {}}, 1});
    ASSERT_EQ(protocol::encode_container_snapshot(largest).size(), container_snapshot_limit);
    EXPECT_TRUE(check_save_record(largest).has_value());

    ServerSaveGame save;
    save.containers = {largest};
    // The operation record is the tighter of the two places: player id, operation id and status
    // take 17 bytes, and with the snapshot at its limit the frame is full to the last byte.
    save.container_operations = {{PlayerId{1}, {largest, 1, protocol::ContainerTransactionStatus::Committed}}};
    EXPECT_EQ(decode_server_save_game(encode_server_save_game(save).value()).value(), save);

    ContainerSnapshot grown = largest;
    // One more letter in the last plugin name adds exactly one byte to the encoded container.
    grown.entries.back().stack.item.plugin += 'q';
    const SaveEncodeError refused = check_save_record(grown).error();
    EXPECT_EQ(refused.kind, SaveEncodeError::Kind::RecordTooLarge);
    // The single check names the container limit and not the frame limit, because a container has
    // to fit inside an operation record too.
    EXPECT_EQ(refused.limit, container_snapshot_limit);
    // The save still holds it as a container record, but not inside the
    // operation record that the 17 bytes in front push over the frame limit.
    save.containers = {grown};
    save.container_operations[0].result.snapshot = grown;
    const SaveEncodeError e = encode_server_save_game(save).error();
    // The grown snapshot has 1,048,560 bytes, which passes as a container record; with the 17
    // bytes in front it is 1,048,577. The error therefore names the operations section and its
    // record 0.
    EXPECT_EQ(e, (SaveEncodeError{SaveEncodeError::Kind::RecordTooLarge, SaveSection::ContainerOperations, 0,
                                  record_body_limit + 1, record_body_limit}));
    EXPECT_EQ(fmt::format("{}", e),
              "container operation record 0 is too large to save (1048577 bytes, at most 1048576 can be read back)");
}

// A state that can't be read back must make the encoder fail with the section, the record's index,
// the size and the limit, so that no shortened file is written. A list that is too long and a
// record that is too large are told apart.
TEST(ServerSaveGameLimits, StateAtTheRulesMaximumIsRefusedNotCut) {
    using EK = SaveEncodeError::Kind;
    const auto refusal = [](const ServerSaveGame& save) { return encode_server_save_game(save).error(); };

    // The most stacks a container list can name, each at the longest name:
    // 65,535 x 268 bytes, sixteen times one frame.
    ServerSaveGame containers;
    // The small container in front makes the refused one number 1, which shows that the error
    // reports the real index.
    containers.containers = {empty_container(1), container_of(list_element_limit, 256)};
    // 19 + 65,535 * 268 = 17,563,399 bytes. The list count itself is still allowed, so the size is
    // what gets refused.
    EXPECT_EQ(refusal(containers), (SaveEncodeError{EK::RecordTooLarge, SaveSection::Containers, 1,
                                                    19 + list_element_limit * 268, record_body_limit}));
    // One stack more would be cut to 65,535 by the list count.
    containers.containers = {container_of(list_element_limit + 1, 1)};
    // With one-byte names the record would have 19 + 65,536 * 13 = 851,987 bytes and fit its
    // frame, so the length of the list is the sole reason for this refusal.
    EXPECT_EQ(refusal(containers), (SaveEncodeError{EK::ListTooLong, SaveSection::Containers, 0, list_element_limit + 1,
                                                    list_element_limit}));

    // A created reference with the most mods, each at the longest name.
    wk::ReferenceCreated made;
    // 65,535 mods are as many as the list count can name, so this record is refused for its size
    // and not for its list.
    made.mods.assign(list_element_limit, protocol::ObjectMod{{std::string(256, 'm'), 1}, 0, 0, false});
    ServerSaveGame mutations;
    mutations.world_mutations = {record(1, mutation(created(5), made))};
    EXPECT_EQ(refusal(mutations).kind, EK::RecordTooLarge);
    // The check on a single record must agree with the encoder, so that a change can be refused
    // before it becomes part of a save.
    EXPECT_EQ(check_save_record(mutations.world_mutations[0]).error().kind, EK::RecordTooLarge);
    made.mods.resize(list_element_limit + 1, made.mods[0]);
    mutations.world_mutations = {record(1, mutation(created(5), made))};
    // This record breaks both limits, and the list length is the one reported.
    EXPECT_EQ(refusal(mutations).kind, EK::ListTooLong);

    ServerSaveGame quests = full_save();
    // 65,536 stages of two bytes are far below the frame limit, so the count has to be checked for
    // the stage history as well.
    quests.quests[0].stage_history.assign(list_element_limit + 1, 1);
    EXPECT_EQ(refusal(quests),
              (SaveEncodeError{EK::ListTooLong, SaveSection::Quests, 0, list_element_limit + 1, list_element_limit}));
}

TEST(ServerRefIds, TheHighestIdAnySavedRecordNames) {
    // A new save has the counter 0, which stands for no id recorded. It must give no highest id at
    // all, and the first id is then 1, as 0 is not a valid server reference id.
    EXPECT_EQ(highest_server_ref_id(ServerSaveGame{}), std::nullopt);
    EXPECT_EQ(next_server_ref_id_after(std::nullopt), ServerRefId{1});

    ServerSaveGame save;
    // The highest id is in the last of three records and the middle one names a placed reference,
    // so the search has to go through the whole list and pass over records without a server id.
    save.world_mutations = {record(1, mutation(created(4), wk::ActorKilled{})), open_record(2),
                            record(3, mutation(created(9), wk::OpenStateChanged{}))};
    EXPECT_EQ(highest_server_ref_id(save.world_mutations), ServerRefId{9});
    EXPECT_EQ(next_server_ref_id_after(highest_server_ref_id(save)), ServerRefId{10});

    // A spline endpoint, a container and an operation's container count too.
    wk::SplineConnected spline{placed(), 0, created(12), 0, 1.0f};
    save.world_mutations.push_back(record(4, mutation(placed(), spline)));
    EXPECT_EQ(highest_server_ref_id(save), ServerRefId{12});
    // Each step adds a higher id than all before it, 12, then 20, then 31, so every new place must
    // be searched for the expectation to hold.
    save.containers = {{ContainerIdentity::StaticReference{created(20)}, 1, {}}};
    EXPECT_EQ(highest_server_ref_id(save), ServerRefId{20});
    save.container_operations = {
        {PlayerId{1}, {empty_container(31), 1, protocol::ContainerTransactionStatus::Committed}}};
    EXPECT_EQ(highest_server_ref_id(save), ServerRefId{31});
    // So does the counter a newer file keeps: ids up to 39 were handed out,
    // and their records since given up.
    save.next_server_ref_id = 40;
    EXPECT_EQ(next_server_ref_id_after(highest_server_ref_id(save)), ServerRefId{40});

    // The largest id is taken: the counter stays there rather than wrap to 0.
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // One past the largest 64-bit number would be 0, which the decoder refuses as a server
    // reference id.
    EXPECT_EQ(next_server_ref_id_after(ServerRefId{top}), ServerRefId{top});
}

}  // namespace
}  // namespace vyr::server
