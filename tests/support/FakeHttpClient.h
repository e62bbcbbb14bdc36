#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Loop.h"
#include "base/Task.h"
#include "platform/HttpClient.h"

namespace testing_support {

// A scripted HTTP client on the main loop's time. Every request is recorded as an Exchange that the
// test answers with a response or fails with an error kind; until then it stays pending. A `handler`,
// when set, answers new requests at once (return a response, throw a base::Error to fail, or return
// nothing to leave it pending). An unanswered request fails with `timedOut` once its total time-out
// passes on the loop's clock; a cancelled one is marked `cancelled`.
class FakeHttpClient : public platform::HttpClient {
public:
    class Exchange {
    public:
        platform::HttpRequest request;

        bool pending() const { return !promise_.settled(); }
        bool cancelled() const { return cancelled_; }

        // Answers with `response`, as the real client would deliver it: a body over the request's cap
        // fails with `tooLarge`; with a destination the body goes to that file (and through `onChunk`)
        // and the response's body stays empty; upload progress reports the whole body sent first.
        void respond(platform::HttpResponse response) {
            if (!pending()) return;
            timer_.cancel();
            if (request.maxBodyBytes && response.body.size() > *request.maxBodyBytes) {
                fail(platform::HttpErrorKind::tooLarge, "The response is too large.");
                return;
            }
            if (request.onUploadProgress) {
                auto size = request.bodyFile ? std::filesystem::file_size(*request.bodyFile) : request.body.size();
                if (size > 0) request.onUploadProgress(size, size);
            }
            if (response.effectiveUrl.empty()) response.effectiveUrl = request.url;
            if (request.onChunk && !response.body.empty()) request.onChunk(response.body);
            if (request.destination) {
                std::ofstream(*request.destination, std::ios::binary | std::ios::trunc) << response.body;
                response.body.clear();
            }
            promise_.resolve(std::move(response));
        }

        void respond(int status, std::string body = {}, platform::HttpHeaders headers = {}) {
            platform::HttpResponse response;
            response.status = status;
            response.body = std::move(body);
            response.headers = std::move(headers);
            respond(std::move(response));
        }

        void fail(platform::HttpErrorKind kind, std::string message = "The request failed.") {
            fail(platform::makeHttpError(kind, std::move(message)));
        }

        void fail(const base::Error& error) {
            if (!pending()) return;
            timer_.cancel();
            promise_.reject(error);
        }

    private:
        friend class FakeHttpClient;
        base::Promise<platform::HttpResponse> promise_;
        base::Timer timer_;
        bool cancelled_ = false;
    };

    std::vector<std::shared_ptr<Exchange>> exchanges;  // every request sent, in order
    std::function<std::optional<platform::HttpResponse>(const platform::HttpRequest&)> handler;
    int connectionResets = 0;

    base::Task<platform::HttpResponse> send(platform::HttpRequest request) override {
        auto exchange = std::make_shared<Exchange>();
        exchange->request = std::move(request);
        exchanges.push_back(exchange);
        auto task = exchange->promise_.task();
        std::weak_ptr<Exchange> weak = exchange;
        exchange->promise_.onCancel([weak] {
            if (auto e = weak.lock()) {
                e->cancelled_ = true;
                e->timer_.cancel();
            }
        });
        for (const auto& [name, value] : exchange->request.headers.fields()) {
            if (!platform::isValidHeaderName(name) || !platform::isSafeHeaderText(value)) {
                exchange->fail(platform::HttpErrorKind::other, "The request has an invalid header.");
                return task;
            }
        }
        exchange->timer_ = base::mainLoop().after(exchange->request.totalTimeout, [weak] {
            if (auto e = weak.lock()) e->fail(platform::HttpErrorKind::timedOut, "The request timed out.");
        });
        if (handler) {
            try {
                if (auto response = handler(exchange->request)) exchange->respond(std::move(*response));
            } catch (const base::Error& error) {
                exchange->fail(error);
            }
        }
        return task;
    }

    void resetConnections() override { ++connectionResets; }

    // The oldest request still waiting for an answer, or null.
    std::shared_ptr<Exchange> next() const {
        for (const auto& e : exchanges) {
            if (e->pending()) return e;
        }
        return nullptr;
    }

    size_t pendingCount() const {
        size_t n = 0;
        for (const auto& e : exchanges) n += e->pending() ? 1 : 0;
        return n;
    }
};

}  // namespace testing_support
