#pragma once
// A broadcast channel: every receiver gets its own copy of every value sent
// after it subscribed. The ring holds a power-of-two number of values; a
// receiver that falls further behind is told how many it lost and goes on
// with the oldest value still held. Sending never waits for a receiver.

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace korvel {

// Wakes a thread that waits on several receivers at once.
class Waker {
public:
    void notify() {
        std::lock_guard lk(mu_);
        flag_ = true;
        cv_.notify_all();
    }
    template <class Pred>
    void wait(Pred ready) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return flag_ || ready(); });
        flag_ = false;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool flag_ = false;
};

struct Lagged {
    std::uint64_t missed;
};
struct Closed {};
struct Empty {};

template <class T>
class BroadcastChannel {
public:
    explicit BroadcastChannel(std::size_t capacity)
        : cap_(std::bit_ceil(capacity < 1 ? std::size_t{1} : capacity)), slots_(cap_) {}

    std::size_t capacity() const { return cap_; }

    // Returns false when no receiver exists; the value is dropped.
    bool send(T value) {
        std::vector<std::shared_ptr<Waker>> wake;
        {
            std::lock_guard lk(mu_);
            if (receivers_ == 0) return false;
            slots_[tail_ % cap_] = std::move(value);
            ++tail_;
            wake = wakers_;
        }
        cv_.notify_all();
        for (auto& w : wake)
            if (w) w->notify();
        return true;
    }

    void close() {
        std::vector<std::shared_ptr<Waker>> wake;
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            wake = wakers_;
        }
        cv_.notify_all();
        for (auto& w : wake)
            if (w) w->notify();
    }

    // The position is shared with the channel so that backlog() can see it.
    std::shared_ptr<std::uint64_t> subscribe() {
        std::lock_guard lk(mu_);
        ++receivers_;
        positions_.push_back(std::make_shared<std::uint64_t>(tail_));
        return positions_.back();
    }
    void unsubscribe(const std::shared_ptr<std::uint64_t>& pos) {
        std::lock_guard lk(mu_);
        const std::uint64_t before = slowest_locked();
        --receivers_;
        std::erase(positions_, pos);
        // What only the one leaving had yet to take is not kept for anyone.
        const std::uint64_t from = std::max(before, tail_ > cap_ ? tail_ - cap_ : std::uint64_t{0});
        for (std::uint64_t at = from; at < slowest_locked(); ++at) slots_[at % cap_].reset();
    }
    // How far the slowest receiver is behind the newest value (at most the
    // capacity); senders that must not outrun it can wait on this.
    std::uint64_t backlog() {
        std::lock_guard lk(mu_);
        std::uint64_t most = 0;
        for (const auto& p : positions_) most = std::max(most, tail_ - std::min(*p, tail_));
        return std::min<std::uint64_t>(most, cap_);
    }
    std::size_t receiver_count() {
        std::lock_guard lk(mu_);
        return receivers_;
    }
    // Values still held in the ring: those some receiver has yet to take.
    std::size_t held() {
        std::lock_guard lk(mu_);
        return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& v) { return v.has_value(); }));
    }

    using Outcome = std::variant<T, Lagged, Closed, Empty>;

    Outcome try_recv(std::uint64_t& pos) {
        std::lock_guard lk(mu_);
        return take(pos);
    }

    Outcome recv(std::uint64_t& pos) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return pos < tail_ || closed_; });
        return take(pos);
    }

    void add_waker(std::shared_ptr<Waker> w) {
        std::lock_guard lk(mu_);
        wakers_.push_back(std::move(w));
    }
    void remove_waker(const std::shared_ptr<Waker>& w) {
        std::lock_guard lk(mu_);
        std::erase(wakers_, w);
    }

private:
    Outcome take(std::uint64_t& pos) {
        if (tail_ > cap_ && pos < tail_ - cap_) {
            std::uint64_t missed = (tail_ - cap_) - pos;
            pos = tail_ - cap_;
            return Lagged{missed};
        }
        if (pos < tail_) {
            const std::uint64_t at = pos++;
            std::optional<T>& slot = slots_[at % cap_];
            // The last receiver to take a value takes the slot's own: a value
            // every receiver has is not held until the ring comes round (a
            // full ring of them would stay in memory for good).
            if (slowest_locked() <= at) return *slot;
            T value = std::move(*slot);
            slot.reset();
            return value;
        }
        if (closed_) return Closed{};
        return Empty{};
    }

    std::uint64_t slowest_locked() const {
        std::uint64_t least = tail_;
        for (const auto& p : positions_) least = std::min(least, *p);
        return least;
    }

    const std::size_t cap_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::optional<T>> slots_;
    std::uint64_t tail_ = 0;
    std::size_t receivers_ = 0;
    bool closed_ = false;
    std::vector<std::shared_ptr<Waker>> wakers_;
    std::vector<std::shared_ptr<std::uint64_t>> positions_;
};

// Closes the channel when the last sending handle goes away.
template <class T>
struct SenderToken {
    std::shared_ptr<BroadcastChannel<T>> ch;
    ~SenderToken() {
        if (ch) ch->close();
    }
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<BroadcastChannel<T>> ch) : ch_(std::move(ch)), pos_(ch_->subscribe()) {}
    Receiver(Receiver&& o) noexcept : ch_(std::move(o.ch_)), pos_(std::move(o.pos_)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (ch_) ch_->unsubscribe(pos_);
    }
    using Outcome = typename BroadcastChannel<T>::Outcome;
    Outcome recv() { return ch_->recv(*pos_); }
    Outcome try_recv() { return ch_->try_recv(*pos_); }
    BroadcastChannel<T>& channel() { return *ch_; }

private:
    std::shared_ptr<BroadcastChannel<T>> ch_;
    std::shared_ptr<std::uint64_t> pos_;
};

template <class T>
class Sender {
public:
    explicit Sender(std::size_t capacity) {
        token_ = std::make_shared<SenderToken<T>>();
        token_->ch = std::make_shared<BroadcastChannel<T>>(capacity);
    }
    bool send(T v) const { return token_->ch->send(std::move(v)); }
    Receiver<T> subscribe() const { return Receiver<T>(token_->ch); }
    std::size_t receiver_count() const { return token_->ch->receiver_count(); }
    std::size_t capacity() const { return token_->ch->capacity(); }
    std::uint64_t backlog() const { return token_->ch->backlog(); }
    std::size_t held() const { return token_->ch->held(); }

private:
    std::shared_ptr<SenderToken<T>> token_;
};

}  // namespace korvel
