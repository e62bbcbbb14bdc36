#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <utility>

namespace platform {

// An answer that reaches its receiver exactly once: the first `answer` is delivered, later ones are
// ignored, and when the last copy is dropped unanswered the fallback answer is delivered instead, so
// a waiting page or engine never hangs. Copies share one state. Main thread only.
template <class... Args>
class AnswerOnce {
public:
    using Sink = std::function<void(Args...)>;

    AnswerOnce(Sink sink, Args... fallback)
        : state_(std::make_shared<State>(std::move(sink), std::tuple<Args...>(std::move(fallback)...))) {}

    // Delivers `args` unless an answer was already given; true when this call delivered it.
    bool answer(Args... args) const {
        if (state_->answered) return false;
        state_->answered = true;
        if (auto sink = std::exchange(state_->sink, nullptr)) sink(std::move(args)...);
        return true;
    }

    bool answered() const { return state_->answered; }

private:
    struct State {
        State(Sink s, std::tuple<Args...> f) : sink(std::move(s)), fallback(std::move(f)) {}
        ~State() {
            if (answered || !sink) return;
            answered = true;
            std::apply(sink, std::move(fallback));
        }
        Sink sink;
        std::tuple<Args...> fallback;
        bool answered = false;
    };

    std::shared_ptr<State> state_;
};

}  // namespace platform
