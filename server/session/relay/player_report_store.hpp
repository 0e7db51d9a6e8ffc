// What each connected player last reported about itself: equipment,
// appearance, vitals, attention, follower, light and location text. Kept to
// bring a new peer up to date; dropped with the connection.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "protocol/identifiers.hpp"
#include "protocol/message_enums.hpp"
#include "protocol/player_values.hpp"
#include "protocol/world_values.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

class PlayerReportStore {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    // Equipment, appearance and vitals are relayed on every report, changed
    // or not; the other setters say whether the value changed, since an
    // unchanged one is not relayed.
    void set_equipment(protocol::PlayerId player, const protocol::EquipmentSet& equipment);
    void set_appearance(protocol::PlayerId player, const protocol::AppearanceSet& appearance);
    void set_vitals(protocol::PlayerId player, const protocol::PlayerVitals& vitals);
    bool set_attention(protocol::PlayerId player, protocol::PlayerAttention attention);
    // No follower clears the record.
    bool set_follower(protocol::PlayerId player, const std::optional<protocol::ReferenceIdentity>& follower);
    bool set_light(protocol::PlayerId player, const protocol::PlayerLightState& light);
    bool set_location(protocol::PlayerId player, const std::string& location);

    // Null when the player never reported one.
    const protocol::EquipmentSet* equipment_of(protocol::PlayerId player) const;
    const protocol::AppearanceSet* appearance_of(protocol::PlayerId player) const;
    const protocol::PlayerVitals* vitals_of(protocol::PlayerId player) const;
    const protocol::PlayerAttention* attention_of(protocol::PlayerId player) const;
    const protocol::ReferenceIdentity* follower_of(protocol::PlayerId player) const;
    const protocol::PlayerLightState* light_of(protocol::PlayerId player) const;
    const std::string* location_of(protocol::PlayerId player) const;

    void forget_player(protocol::PlayerId player);
    bool holds_player(protocol::PlayerId player) const;

private:
    std::unordered_map<protocol::PlayerId, protocol::EquipmentSet> equipment_;
    std::unordered_map<protocol::PlayerId, protocol::AppearanceSet> appearance_;
    std::unordered_map<protocol::PlayerId, protocol::PlayerVitals> vitals_;
    std::unordered_map<protocol::PlayerId, protocol::PlayerAttention> attention_;
    std::unordered_map<protocol::PlayerId, protocol::ReferenceIdentity> followers_;
    std::unordered_map<protocol::PlayerId, protocol::PlayerLightState> lights_;
    std::unordered_map<protocol::PlayerId, std::string> locations_;
};

}  // namespace vyr::server
