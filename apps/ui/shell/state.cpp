/*
 * Both methods cancel the old token under the lock before the slot changes, so a replaced
 * operation always sees cancellation.
 */
#include "apps/ui/shell/state.hpp"

namespace ombrafell_app::commands {

void AppState::cancel() {
    std::lock_guard guard(lock_);
    if (current_) current_->cancel();
    current_.reset();
}

CancelToken AppState::restart() {
    std::lock_guard guard(lock_);
    if (current_) current_->cancel();
    current_ = CancelToken();
    return *current_;
}

}  // namespace ombrafell_app::commands
