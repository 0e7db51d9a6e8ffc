/*
 * Keeps the latest value of each kind of player report in its own map, keyed by player. The report
 * commands write through the setters; where a setter returns a bool, the command uses it to decide
 * whether to relay. Readers get pointers into the maps rather than copies. The kinds are
 * independent, so a player may have some and lack others until forget_player drops them all.
 */
#include "session/relay/player_report_store.hpp"

namespace vyr::server {

namespace {

// The pointer leads into the map itself. It survives inserts for other players, shows a later
// overwrite of the same entry, and dangles once the player's entry is erased.
template <class Map>
const typename Map::mapped_type* find_in(const Map& map, protocol::PlayerId player) {
    const auto it = map.find(player);
    return it == map.end() ? nullptr : &it->second;
}

// Whether the stored value changed.
template <class Map, class Value>
bool replace_if_changed(Map& map, protocol::PlayerId player, const Value& value) {
    // try_emplace leaves an existing entry untouched, so the old value is still there to compare.
    // A first report counts as a change whatever its value, even a default one.
    const auto [it, inserted] = map.try_emplace(player, value);
    if (inserted) return true;
    if (it->second == value) return false;
    it->second = value;
    return true;
}

}  // namespace

void PlayerReportStore::set_equipment(protocol::PlayerId player, const protocol::EquipmentSet& equipment) {
    equipment_.insert_or_assign(player, equipment);
}

void PlayerReportStore::set_appearance(protocol::PlayerId player, const protocol::AppearanceSet& appearance) {
    appearance_.insert_or_assign(player, appearance);
}

void PlayerReportStore::set_vitals(protocol::PlayerId player, const protocol::PlayerVitals& vitals) {
    vitals_.insert_or_assign(player, vitals);
}

bool PlayerReportStore::set_attention(protocol::PlayerId player, protocol::PlayerAttention attention) {
    return replace_if_changed(attention_, player, attention);
}

bool PlayerReportStore::set_follower(protocol::PlayerId player,
                                     const std::optional<protocol::ReferenceIdentity>& follower) {
    // Absence is stored as a missing entry, so erasing one is the change: follower A and then none
    // returns true, a second none returns false.
    if (follower) return replace_if_changed(followers_, player, *follower);
    return followers_.erase(player) > 0;
}

bool PlayerReportStore::set_light(protocol::PlayerId player, const protocol::PlayerLightState& light) {
    return replace_if_changed(lights_, player, light);
}

bool PlayerReportStore::set_location(protocol::PlayerId player, const std::string& location) {
    return replace_if_changed(locations_, player, location);
}

const protocol::EquipmentSet* PlayerReportStore::equipment_of(protocol::PlayerId player) const {
    return find_in(equipment_, player);
}
const protocol::AppearanceSet* PlayerReportStore::appearance_of(protocol::PlayerId player) const {
    return find_in(appearance_, player);
}
const protocol::PlayerVitals* PlayerReportStore::vitals_of(protocol::PlayerId player) const {
    return find_in(vitals_, player);
}
const protocol::PlayerAttention* PlayerReportStore::attention_of(protocol::PlayerId player) const {
    return find_in(attention_, player);
}
const protocol::ReferenceIdentity* PlayerReportStore::follower_of(protocol::PlayerId player) const {
    return find_in(followers_, player);
}
const protocol::PlayerLightState* PlayerReportStore::light_of(protocol::PlayerId player) const {
    return find_in(lights_, player);
}
const std::string* PlayerReportStore::location_of(protocol::PlayerId player) const {
    return find_in(locations_, player);
}

// Has to erase from every map: an entry left behind would make the player's next equal report
// after reconnecting look unchanged, and it would not be relayed. Erasing a player who never
// reported does nothing.
void PlayerReportStore::forget_player(protocol::PlayerId player) {
    vitals_.erase(player);
    attention_.erase(player);
    followers_.erase(player);
    lights_.erase(player);
    locations_.erase(player);
    equipment_.erase(player);
    appearance_.erase(player);
}

// Mirrors forget_player and is false right after it. A new map has to be added to both.
bool PlayerReportStore::holds_player(protocol::PlayerId player) const {
    return equipment_.contains(player) || appearance_.contains(player) || vitals_.contains(player) ||
           attention_.contains(player) || followers_.contains(player) || lights_.contains(player) ||
           locations_.contains(player);
}

}  // namespace vyr::server
