// The data documents compiled into the program. Their bytes come from the
// files in the directory named by the build option VYR_GAME_DATA_DIR
// (default: the synthetic documents in data/), turned into sources by
// cmake/EmbedDocument.cmake when the program is built.
#pragma once

#include <string_view>

namespace vyr::server::embedded_documents {

// activation_policy.json: the scripts and single bases whose activations may
// be replayed on other players' games.
std::string_view activation_policy();
// activation_base_scripts.json: the scripts each activatable base attaches.
std::string_view activation_base_scripts();
// sync_policy_data.json: the quests and global variables shared by default.
std::string_view sync_policy_data();

}  // namespace vyr::server::embedded_documents
