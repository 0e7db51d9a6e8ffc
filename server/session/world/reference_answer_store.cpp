#include "session/world/reference_answer_store.hpp"

namespace vyr::server {

const protocol::ReferenceIdentity* ReferenceAnswerWindow::find(protocol::PlayerId player,
                                                               std::uint64_t operation_id) const {
    const auto kept = players_.find(player);
    if (kept == players_.end()) return nullptr;
    const auto it = kept->second.by_operation.find(operation_id);
    return it == kept->second.by_operation.end() ? nullptr : &it->second;
}

void ReferenceAnswerWindow::remember(protocol::PlayerId player, std::uint64_t operation_id,
                                     const protocol::ReferenceIdentity& reference) {
    PlayerAnswers& answers = players_[player];
    if (!answers.by_operation.insert_or_assign(operation_id, reference).second) return;  // already in the order
    answers.oldest_first.push_back(operation_id);
    if (answers.oldest_first.size() > window_) {
        answers.by_operation.erase(answers.oldest_first.front());
        answers.oldest_first.pop_front();
    }
}

std::size_t ReferenceAnswerWindow::kept_for(protocol::PlayerId player) const {
    const auto kept = players_.find(player);
    return kept == players_.end() ? 0 : kept->second.by_operation.size();
}

}  // namespace vyr::server
