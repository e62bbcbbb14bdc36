#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Error.h"
#include "base/Loop.h"
#include "platform/AudioSystem.h"
#include "support/FakeAudioEngine.h"

namespace testing_support {

// A sound server whose engines the test plans: each `makeEngine` takes the next plan (or
// `standing` when none is queued) and may fail, give odd formats, fail to start, or wait until the
// test opens the gate. Engines are made on the input's engine threads, so everything here is locked.
class FakeAudioSystem : public platform::AudioSystem {
public:
    struct Plan {
        std::optional<base::Error> makeError = std::nullopt;
        std::optional<base::Error> startError = std::nullopt;
        platform::AudioFormat input{48000, 1};
        platform::AudioFormat output{48000, 1};
        bool held = false;  // waits for `openGate` before it answers
    };

    std::shared_ptr<platform::AudioEngine> makeEngine() override {
        std::unique_lock lock(mutex_);
        Plan plan = standing;
        if (!plans_.empty()) {
            plan = plans_.front();
            plans_.pop_front();
        }
        ++attempts_;
        wake();
        if (plan.held) opened_.wait(lock, [&] { return gateOpen_; });
        if (plan.makeError) throw *plan.makeError;
        auto engine = std::make_shared<FakeAudioEngine>(plan.input, plan.output, plan.startError);
        made_.push_back(engine);
        return engine;
    }

    platform::ObserverToken observeConfigurationChanges(std::function<void(const platform::AudioEngine*)> handler) override {
        const int key = nextObserver_++;
        observers_->emplace(key, std::move(handler));
        return std::shared_ptr<void>(nullptr, [weak = std::weak_ptr(observers_), key](void*) {
            if (auto observers = weak.lock()) observers->erase(key);
        });
    }

    // Reports a configuration change, on the main thread, as the sound server would.
    void reportChange(const platform::AudioEngine* engine) {
        auto handlers = *observers_;
        for (auto& [key, handler] : handlers) handler(engine);
    }

    void plan(Plan next) {
        std::lock_guard lock(mutex_);
        plans_.push_back(std::move(next));
    }
    // Replaces the standing plan while engine threads may be reading it (the server goes or comes back).
    void setStanding(Plan next) {
        std::lock_guard lock(mutex_);
        standing = std::move(next);
    }
    void openGate() {
        {
            std::lock_guard lock(mutex_);
            gateOpen_ = true;
        }
        opened_.notify_all();
    }
    int attempts() const {
        std::lock_guard lock(mutex_);
        return attempts_;
    }
    std::vector<std::shared_ptr<FakeAudioEngine>> made() const {
        std::lock_guard lock(mutex_);
        return made_;
    }
    size_t observers() const { return observers_->size(); }

    Plan standing;  // set before the input first opens

private:
    static void wake() {
        if (auto* loop = base::tryMainLoop()) loop->post([] {});
    }

    mutable std::mutex mutex_;
    std::condition_variable opened_;
    std::deque<Plan> plans_;
    bool gateOpen_ = false;
    int attempts_ = 0;
    std::vector<std::shared_ptr<FakeAudioEngine>> made_;
    std::shared_ptr<std::map<int, std::function<void(const platform::AudioEngine*)>>> observers_ =
        std::make_shared<std::map<int, std::function<void(const platform::AudioEngine*)>>>();
    int nextObserver_ = 0;
};

}  // namespace testing_support
