// A cancel flag shared by the one who waits and the one who may stop the wait.
#pragma once

#include <atomic>
#include <memory>

namespace ombrafell_core::cancel {

// Copies share one flag. A new token starts unset; once set, it stays set (a new operation
// gets a new token).
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() const { flag_->exchange(true, std::memory_order_seq_cst); }
    bool is_cancelled() const { return flag_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace ombrafell_core::cancel
