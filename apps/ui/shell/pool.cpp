#include "apps/ui/shell/pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

namespace ombrafell_app::pool {

struct Pool::State {
    explicit State(std::chrono::nanoseconds idle) : idle_limit(idle) {}

    std::chrono::nanoseconds idle_limit;
    // What `query(execution::context)` answers; the pool keeps no services of its own.
    asio::execution_context context;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;     // threads waiting for a job
    std::size_t running = 0;  // jobs under way
    bool stopping = false;
};

namespace {

// One thread of the pool: jobs until none comes for the idle limit, or the pool goes.
void serve(const std::shared_ptr<Pool::State>& s) {
    std::unique_lock lock(s->mutex);
    while (true) {
        if (s->queue.empty()) {
            if (s->stopping) break;
            ++s->idle;
            const bool woken =
                s->wake.wait_for(lock, s->idle_limit, [&] { return !s->queue.empty() || s->stopping; });
            --s->idle;
            if (!woken) break;
            continue;
        }
        auto job = std::move(s->queue.front());
        s->queue.pop_front();
        ++s->running;
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before the next one starts
        lock.lock();
        --s->running;
    }
    --s->threads;
}

// Queues the job and makes sure a thread takes it at once.
void submit(const std::shared_ptr<Pool::State>& s, std::function<void()> job) {
    std::unique_lock lock(s->mutex);
    s->queue.push_back(std::move(job));
    // Each idle thread takes one job: a job beyond them gets a thread of its own.
    if (s->idle >= s->queue.size()) {
        lock.unlock();
        s->wake.notify_one();
        return;
    }
    try {
        // The thread shares the state, so it finishes its jobs whatever becomes of the pool.
        std::thread([s] { serve(s); }).detach();
        ++s->threads;
    } catch (const std::system_error&) {
        // The threads there are take it once they are free; with none, nothing would.
        if (s->threads == 0) {
            s->queue.pop_back();
            throw;
        }
    }
}

// The pool as an executor of the kind the run-time's tasks post their blocking work to.
class Executor {
public:
    explicit Executor(std::shared_ptr<Pool::State> state) : state_(std::move(state)) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return state_->context; }
    Executor require(asio::execution::blocking_t::never_t) const { return *this; }

    template <class F>
    void execute(F&& f) const {
        // Handlers may be move-only; the queue holds copyable functions.
        auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
        submit(state_, [held] { (*held)(); });
    }

    friend bool operator==(const Executor& a, const Executor& b) noexcept { return a.state_ == b.state_; }
    friend bool operator!=(const Executor& a, const Executor& b) noexcept { return a.state_ != b.state_; }

private:
    std::shared_ptr<Pool::State> state_;
};

}  // namespace

Pool::Pool(std::chrono::nanoseconds idle_limit) : state_(std::make_shared<State>(idle_limit)) {}

Pool::~Pool() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
}

void Pool::run(std::function<void()> job) { submit(state_, std::move(job)); }

asio::any_io_executor Pool::executor() { return Executor(state_); }

std::size_t Pool::busy() const {
    std::lock_guard lock(state_->mutex);
    return state_->running + state_->queue.size();
}

std::size_t Pool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

}  // namespace ombrafell_app::pool
