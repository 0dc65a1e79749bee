// A one-shot event that a coroutine on a strand waits for and any thread
// fires.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quro::broker {

class AsyncEvent : public std::enable_shared_from_this<AsyncEvent> {
public:
    template <class Executor>
    explicit AsyncEvent(const Executor& ex) : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

    // The waiter must run on the same strand as the timer's executor: the
    // posted handler then cannot run between the waiter's check and its wait.
    void Fire() {
        boost::asio::post(timer_.get_executor(), [self = shared_from_this()] {
            self->fired_ = true;
            self->timer_.cancel();
        });
    }

    boost::asio::awaitable<void> Wait() {
        if (fired_) co_return;
        boost::system::error_code ec;
        co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }

private:
    boost::asio::steady_timer timer_;
    bool fired_ = false;
};

}  // namespace quro::broker
