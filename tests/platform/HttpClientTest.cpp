/*
 * Exercises the curl-based HTTP client against real servers on loopback addresses. A test
 * registers routes, starts the server, and passes a request to receive() when it expects an answer
 * or to failure() when it wants the kind of error. Both send the request and turn a manual loop
 * until the task is done. Server handlers run on other threads, as does the chunk callback, so
 * state they share with the test is atomic or read only after the exchange has ended. Routes are
 * registered before start() throughout.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/linux/CurlHttpClient.h"
#include "support/GeneratedBody.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "support/TestAuthority.h"

using namespace std::chrono_literals;
using platform::HttpErrorKind;
using platform::HttpRequest;
using platform::HttpResponse;
using testing_support::LoopbackHttpsServer;

namespace {

class HttpClientTest : public testing::Test {
protected:
    // The client member already exists when this body runs, so the tests rely on the variable
    // being looked up later, when a request is made.
    HttpClientTest() { setenv("QUILLON_EXTRA_CA_FILE", testing_support::TestAuthority::caCertificate().c_str(), 1); }
    ~HttpClientTest() override { unsetenv("QUILLON_EXTRA_CA_FILE"); }

    HttpRequest get(const std::string& path) {
        HttpRequest request;
        request.url = server.url(path);
        return request;
    }

    // ASSERT_TRUE needs a function that returns void, which is why the wait has its own helper. A
    // failed assertion leaves only this helper, and the caller goes on.
    void finish(const base::Task<HttpResponse>& task) {
        ASSERT_TRUE(loop.runUntil([&] { return task.done(); })) << "the request never ended";
    }

    // For requests that should succeed. An error is recorded as a test failure with its message,
    // and an empty response is returned, so the caller's own expectations still run.
    HttpResponse receive(HttpRequest request) {
        auto task = client->send(std::move(request));
        finish(task);
        if (task.failed()) {
            try {
                task.get();
            } catch (const base::Error& error) {
                ADD_FAILURE() << "request failed: " << error.message();
            }
            return {};
        }
        return task.get();
    }

    // The error kind the request ends with, or nothing when it succeeds.
    std::optional<HttpErrorKind> failure(HttpRequest request) {
        auto task = client->send(std::move(request));
        finish(task);
        try {
            // get() throws the error the task ended with, so reaching the line after the try block
            // means success. An error without a message also fails the test.
            task.get();
        } catch (const base::Error& error) {
            EXPECT_FALSE(error.message().empty());
            return platform::httpErrorKind(error);
        }
        return std::nullopt;
    }

    // Members are destroyed in reverse order: the client goes first, while the server, the home
    // folder and the loop it may still use exist.
    testing_support::ManualLoop loop;
    testing_support::TempHome home;
    LoopbackHttpsServer server;
    // Held by pointer so that a test can close the client early with reset().
    std::unique_ptr<platform::linux_impl::CurlHttpClient> client =
        std::make_unique<platform::linux_impl::CurlHttpClient>();
};

// Sends back what the server saw of the request. An absent header becomes the word "none", which
// keeps it apart from one with an empty value, and the status 201 shows that the client does not
// simply assume 200.
void echo(const httplib::Request& request, httplib::Response& response) {
    response.status = 201;
    response.set_header("X-Method", request.method);
    response.set_header("X-Content-Type",
                        request.has_header("Content-Type") ? request.get_header_value("Content-Type") : "none");
    response.set_header("X-Length",
                        request.has_header("Content-Length") ? request.get_header_value("Content-Length") : "none");
    response.set_header("X-Trace", request.get_header_value("X-Trace"));
    // The field is added twice through emplace, since the header map may hold one name several
    // times. The client must return both values, in this order.
    response.headers.emplace("Set-Thing", "one");
    response.headers.emplace("Set-Thing", "two");
    response.set_content(request.body, "application/octet-stream");
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheWholeResponse) {
    for (const char* route : {"/echo"}) {
        server.get(route, echo);
        server.post(route, echo);
        server.put(route, echo);
        server.del(route, echo);
    }
    server.start();
    auto upload = home.root() / "upload.bin";
    std::ofstream(upload, std::ios::binary) << std::string(300'000, 'u');

    struct Case {
        std::string method;
        std::string body;
        bool fromFile;
        std::string contentType;  // "" sends none
        std::string seenContentType;
        std::string seenLength;
    };
    // Length rules differ by method: an empty POST states a length of 0, while GET and DELETE
    // without a body state none. The JSON text is 7 bytes long, and the PUT takes its 300000 bytes
    // from the file.
    const Case cases[] = {
        {"GET", "", false, "", "none", "none"},
        {"POST", "", false, "", "none", "0"},  // a bare POST carries no form type curl would invent
        {"POST", "{\"a\":1}", false, "application/json", "application/json", "7"},
        {"PUT", "", true, "application/zip", "application/zip", "300000"},
        {"DELETE", "", false, "", "none", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        auto request = get("/echo");
        request.method = c.method;
        request.body = c.body;
        if (c.fromFile) request.bodyFile = upload;
        if (!c.contentType.empty()) request.headers.set("Content-Type", c.contentType);
        request.headers.add("X-Trace", "00-abc-01");
        std::uint64_t lastSent = 0, lastTotal = 0;
        request.onUploadProgress = [&](std::uint64_t sent, std::uint64_t total) {
            // Progress must arrive on the loop's thread, which is why the two plain counters need
            // no lock.
            EXPECT_TRUE(loop.isLoopThread());
            lastSent = sent;
            lastTotal = total;
        };
        auto response = receive(request);
        std::string expectedBody = c.fromFile ? std::string(300'000, 'u') : c.body;
        EXPECT_EQ(response.status, 201);
        // The names are looked up in a different letter case than the server used, so the lookup
        // must ignore case.
        EXPECT_EQ(response.headers.get("x-method"), c.method);
        EXPECT_EQ(response.headers.get("X-CONTENT-TYPE"), c.seenContentType);
        EXPECT_EQ(response.headers.get("X-Length"), c.seenLength);
        EXPECT_EQ(response.headers.get("X-Trace"), "00-abc-01");
        EXPECT_EQ(response.headers.getAll("set-thing"), (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(response.body, expectedBody);
        EXPECT_EQ(response.effectiveUrl, server.url("/echo"));
        // One entry per exchange: with no redirect there is exactly one. The assertion protects
        // the index that follows.
        ASSERT_EQ(response.transfers.size(), 1u);
        const auto& timing = response.transfers[0];
        EXPECT_EQ(timing.httpVersion, "http/1.1");
        // Both counters are for the body alone. For the JSON case they are 7 each, with the header
        // bytes left out.
        EXPECT_EQ(timing.bytesSent, expectedBody.size());
        EXPECT_EQ(timing.bytesReceived, expectedBody.size());
        EXPECT_LE(timing.tlsHandshake, timing.firstByte);
        EXPECT_LE(timing.firstByte, timing.total);
        if (!expectedBody.empty()) {
            // The last progress call must have reported the complete body, so an upload that ends
            // must not stop short of its total.
            EXPECT_EQ(lastSent, expectedBody.size());
            EXPECT_EQ(lastTotal, expectedBody.size());
        }
    }
}

// httplib drops empty header fields, so this one exchange reads the raw request from a plain socket.
TEST_F(HttpClientTest, SendsAHeaderWithAnEmptyValue) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at zero, so the system picks a free one. The getsockname call below reads
    // it back for the URL.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the thread does, so the client can connect even if accept() has not
    // been reached.
    ASSERT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string received;
    std::thread peer([&] {
        int connection = accept(listener, nullptr, nullptr);
        char buffer[4096];
        // The request head may arrive in several pieces, so reading goes on until the blank line
        // that ends it. A closed or failed connection ends the loop too.
        while (received.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(connection, buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
        std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
        (void)!write(connection, reply.data(), reply.size());
        close(connection);
    });
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    // libcurl takes a header written as a name and a bare colon as an order to leave it out, so an
    // empty value needs a form of its own.
    request.headers.add("X-Voice-Connection", "");
    auto response = receive(request);
    // The peer thread writes `received` without a lock. Joining it first makes the read below well
    // ordered.
    peer.join();
    close(listener);
    EXPECT_EQ(response.status, 204);
    // The line breaks on both sides pin down the whole line: the name, the colon and nothing after
    // it.
    EXPECT_NE(received.find("\r\nX-Voice-Connection:\r\n"), std::string::npos) << received;
}

TEST_F(HttpClientTest, RefusesHeadersThatCouldSplitTheRequest) {
    std::atomic<int> hits{0};
    server.get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
    server.start();
    // Line breaks and a zero byte in the value, then names with a line break, with a space, and
    // with no characters at all. The explicit length of 10 keeps the text behind the zero byte,
    // which would be cut off otherwise.
    const std::pair<std::string, std::string> headers[] = {
        {"X-Name", "value\r\nInjected: yes"},
        {"X-Name", "value\nInjected: yes"},
        {"X-Name", std::string("value\0rest", 10)},
        {"X-Bad\r\nName", "value"},
        {"X Name", "value"},
        {"", "value"},
    };
    for (const auto& [name, value] : headers) {
        auto request = get("/");
        request.headers.add(name, value);
        // The refusal comes as a failed task, not as an exception out of send().
        EXPECT_EQ(failure(request), HttpErrorKind::other) << name;
    }
    // Checked after all the attempts: the refusal must happen before anything reaches the server's
    // handler.
    EXPECT_EQ(hits, 0);
}

TEST_F(HttpClientTest, TotalAndNoProgressTimeOutsEndAStalledExchange) {
    // Holds the answer back until the server stops, so only one of the client's limits can end the
    // request.
    server.get("/stall", [&](const httplib::Request&, httplib::Response&) { server.waitUntilStopped(); });
    // Sends a byte every 50 ms for 600 ms: slow, but never idle for 200 ms.
    server.get("/trickle", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            // The offset counts the bytes sent so far, one per call, so the twelfth byte is the
            // last and the body takes about 600 ms.
            if (offset >= 12) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(50ms);
            return sink.write("x", 1);
        });
    });
    server.start();
    struct Case {
        const char* path;
        base::Seconds total;
        base::Seconds idle;
        std::optional<HttpErrorKind> outcome;
    };
    // Each row pairs one short limit with one of 20 seconds. On /trickle the gaps of 50 ms stay
    // under the idle limit of 0.2 s, so the request succeeds although it lasts longer than that in
    // total. A total of 0.3 s ends the same body halfway.
    const Case cases[] = {
        {"/stall", 0.2s, 20s, HttpErrorKind::timedOut},
        {"/stall", 20s, 0.2s, HttpErrorKind::timedOut},
        {"/trickle", 20s, 0.2s, std::nullopt},
        {"/trickle", 0.3s, 20s, HttpErrorKind::timedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " total " + std::to_string(c.total.count()));
        auto request = get(c.path);
        request.totalTimeout = c.total;
        request.idleTimeout = c.idle;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failure(request), c.outcome);
        if (c.outcome) {
            // Well below 20 seconds, so it was the short limit that took effect and not the long
            // one.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        }
    }
}

TEST_F(HttpClientTest, TimesTheEndOfTheRequestBetweenItsStartAndTheAnswer) {
    // The server thinks for 300 ms after the whole body arrived: that pause lies after the request's end.
    server.post("/think", [](const httplib::Request& request, httplib::Response& response) {
        std::this_thread::sleep_for(300ms);
        response.set_content(std::to_string(request.body.size()), "text/plain");
    });
    server.get("/think", [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(300ms);
        response.set_content("none", "text/plain");
    });
    server.start();
    auto request = get("/think");
    request.method = "POST";
    // The body is 4 MiB, too much for a single write, so sending takes real time and the end of
    // the request lies apart from its start.
    request.body = std::string(4 * 1024 * 1024, 'b');
    auto response = receive(request);
    EXPECT_EQ(response.body, std::to_string(4 * 1024 * 1024));
    ASSERT_EQ(response.transfers.size(), 1u);
    const auto& posted = response.transfers[0];
    EXPECT_GE(posted.requestEnd, posted.requestStart);
    // The server waits 300 ms after the body. Allowing 250 ms leaves some room, yet still fails if
    // the end were stamped at the start of the answer.
    EXPECT_GE(posted.firstByte - posted.requestEnd, 0.25s);
    EXPECT_LE(posted.requestEnd, posted.firstByte);

    response = receive(get("/think"));
    ASSERT_EQ(response.transfers.size(), 1u);
    // With no body there is nothing to send after the head, so both stamps must be equal. The
    // server's pause must still fall after them.
    EXPECT_EQ(response.transfers[0].requestEnd, response.transfers[0].requestStart);
    EXPECT_GE(response.transfers[0].firstByte - response.transfers[0].requestEnd, 0.25s);
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyOverHttpsToAllowedHosts) {
    // A second loopback address acts as another host, so the list of allowed hosts can tell the
    // two servers apart.
    LoopbackHttpsServer other({.host = "127.0.0.2"});
    std::atomic<bool> otherSawAuthorization{false};
    other.get("/target", [&](const httplib::Request& request, httplib::Response& response) {
        // Written on the server's thread and read by the test after the loop, hence the atomic.
        otherSawAuthorization = request.has_header("Authorization");
        response.set_content("elsewhere", "text/plain");
    });
    other.start();
    // The same host on another port is another origin as well.
    LoopbackHttpsServer otherPort;
    std::atomic<bool> otherPortSawCredentials{false};
    otherPort.get("/target", [&](const httplib::Request& request, httplib::Response& response) {
        otherPortSawCredentials = request.has_header("Authorization") || request.has_header("Cookie");
        response.set_content("other port", "text/plain");
    });
    otherPort.start();
    server.get("/target", [](const httplib::Request& request, httplib::Response& response) {
        // Reports method, body and credentials in one string. "GET  Bearer t" has two spaces
        // because the body between them is empty.
        response.set_content(request.method + " " + request.body + " " + request.get_header_value("Authorization"),
                             "text/plain");
    });
    server.get("/to-target",
               [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/target", 302); });
    server.post("/see-other",
                [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/target", 303); });
    server.get("/to-other", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(other.url("/target"), 307);
    });
    server.get("/to-other-port", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(otherPort.url("/target"), 302);
    });
    server.get("/to-plain", [&](const httplib::Request&, httplib::Response& response) {
        // Same host but plain http, so the refusal can only be due to the scheme.
        response.set_redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/target", 301);
    });
    server.get("/loop",
               [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/loop", 302); });
    server.start();

    struct Case {
        std::string method;
        std::string path;
        std::vector<std::string> hosts;
        int status;
        std::string body;
        std::string effectiveUrl;
        size_t hops;
    };
    // The last column counts exchanges, the first one included. A redirect that is not followed is
    // returned as the response itself, with its own status and URL. With no hosts listed, none is
    // followed. On /loop the count is 11: the first request and ten redirects, after which the
    // last 302 is handed back. After a 303 the POST goes on as a GET without its body.
    const Case cases[] = {
        {"GET", "/to-target", {}, 302, "", server.url("/to-target"), 1},
        {"GET", "/to-target", {"127.0.0.1"}, 200, "GET  Bearer t", server.url("/target"), 2},
        {"POST", "/see-other", {"127.0.0.1"}, 200, "GET  Bearer t", server.url("/target"), 2},
        {"GET", "/to-other", {"127.0.0.1"}, 307, "", server.url("/to-other"), 1},
        {"GET", "/to-other", {"127.0.0.1", "127.0.0.2"}, 200, "elsewhere", other.url("/target"), 2},
        {"GET", "/to-other-port", {"127.0.0.1"}, 200, "other port", otherPort.url("/target"), 2},
        {"GET", "/to-plain", {"127.0.0.1"}, 301, "", server.url("/to-plain"), 1},
        {"GET", "/loop", {"127.0.0.1"}, 302, "", server.url("/loop"), 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " hosts " + std::to_string(c.hosts.size()));
        auto request = get(c.path);
        request.method = c.method;
        if (c.method == "POST") request.body = "form";
        request.redirectHosts = c.hosts;
        // The target on the same origin must still see this header, while the other host and the
        // other port must not. Both sides are checked from the same request setup.
        request.headers.add("Authorization", "Bearer t");
        request.headers.add("Cookie", "session=s");
        auto response = receive(request);
        EXPECT_EQ(response.status, c.status);
        // The body is compared only where a target answered. Redirect answers are judged by
        // status, URL and count.
        if (c.status == 200) {
            EXPECT_EQ(response.body, c.body);
        }
        EXPECT_EQ(response.effectiveUrl, c.effectiveUrl);
        EXPECT_EQ(response.transfers.size(), c.hops);
    }
    // Looked at after all the cases, since the flags start as false and a handler that was never
    // reached would prove nothing. The bodies "elsewhere" and "other port" show that both were
    // reached.
    EXPECT_FALSE(otherSawAuthorization) << "credentials followed a redirect to another origin";
    EXPECT_FALSE(otherPortSawCredentials) << "credentials followed a redirect to another port";
    client.reset();  // closes the kept-alive connection that would hold up the other server's stop
}

TEST_F(HttpClientTest, RefusesABodyOverTheCapAndKeepsNothing) {
    server.get("/sized", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(5000, 'b'), "text/plain");
    });
    server.get("/unsized", [](const httplib::Request&, httplib::Response& response) {
        // A chunked answer does not state its length, so the cap can only be noticed while the
        // data arrives. /sized announces its 5000 bytes up front.
        response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= 5000) {
                sink.done();
                return true;
            }
            return sink.write(std::string(1000, 'b').data(), 1000);
        });
    });
    server.start();
    auto destination = home.root() / "download";
    for (const char* path : {"/sized", "/unsized"}) {
        for (bool toFile : {false, true}) {
            SCOPED_TRACE(std::string(path) + (toFile ? " to file" : ""));
            auto request = get(path);
            // The cap is inclusive: a body of 5000 bytes fails at 4999 and passes at 5000.
            request.maxBodyBytes = 4999;
            if (toFile) request.destination = destination;
            EXPECT_EQ(failure(request), HttpErrorKind::tooLarge);
            // Holds for both ways of receiving. When a destination is set, a refused download must
            // leave no file there.
            EXPECT_FALSE(std::filesystem::exists(destination));
            request.maxBodyBytes = 5000;
            EXPECT_EQ(failure(request), std::nullopt);
            // The successful download left a file. It has to go, or the next round's check that no
            // file exists would fail. Removing a path that is absent is not an error.
            std::filesystem::remove(destination);
        }
    }
}

TEST_F(HttpClientTest, ClassifiesBrokenAndRefusedConnections) {
    server.get("/reset", [](const httplib::Request& request, httplib::Response&) {
        LoopbackHttpsServer::resetConnection(request);
    });
    server.get("/cut", [](const httplib::Request&, httplib::Response& response) {
        // Promises 100000 bytes, sends 10000 and then gives up, so the client sees the connection
        // end in the middle of a body.
        response.set_content_provider(100'000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;  // ends the connection after the first part of the promised body
            return sink.write(std::string(10'000, 'c').data(), 10'000);
        });
    });
    server.start();
    // The port is taken from a server that ran and was destroyed at the end of the block, so it is
    // a port number nothing should listen on any more.
    int closedPort;
    {
        LoopbackHttpsServer gone;
        gone.start();
        closedPort = gone.port();
    }
    // A reset before any answer and a cut in the middle of one count as the same kind. Only a
    // connection that could not be made is reported as cannotConnect.
    EXPECT_EQ(failure(get("/reset")), HttpErrorKind::connectionLost);
    EXPECT_EQ(failure(get("/cut")), HttpErrorKind::connectionLost);
    HttpRequest refused;
    refused.url = "https://127.0.0.1:" + std::to_string(closedPort) + "/";
    EXPECT_EQ(failure(refused), HttpErrorKind::cannotConnect);
    HttpRequest notWeb;
    // curl itself could read local files through this scheme, so the client has to refuse it.
    notWeb.url = "file:///etc/passwd";
    EXPECT_EQ(failure(notWeb), HttpErrorKind::other);
}

TEST_F(HttpClientTest, TrustsTheExtraAuthorityOnlyForLiteralLoopbackAddresses) {
    // Also a loopback address, so the failure below comes from the certificate and not from the
    // kind of address.
    LoopbackHttpsServer foreign({.foreignCertificate = true});
    foreign.get("/",
                [](const httplib::Request&, httplib::Response& response) { response.set_content("x", "text/plain"); });
    foreign.start();
    server.get("/",
               [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
    server.start();

    // Shows that the server is trusted under its literal address, which gives the failures that
    // follow their meaning.
    EXPECT_EQ(failure(get("/")), std::nullopt);
    HttpRequest untrusted;
    untrusted.url = foreign.url("/");
    EXPECT_EQ(failure(untrusted), HttpErrorKind::tlsFailure);
    // "localhost" reaches the same server and its certificate names it, but a name is not a literal
    // loopback address, so only the system's authorities count and they do not know the test one.
    HttpRequest byName;
    byName.url = "https://localhost:" + std::to_string(server.port()) + "/";
    EXPECT_EQ(failure(byName), HttpErrorKind::tlsFailure);
    unsetenv("QUILLON_EXTRA_CA_FILE");
    // The same URL succeeded earlier in this test with the same client. Neither the authority used
    // then nor a connection kept open from that request may carry this one.
    EXPECT_EQ(failure(get("/")), HttpErrorKind::tlsFailure);
}

TEST_F(HttpClientTest, CancellingAbortsTheTransferAndDropsThePartialFile) {
    std::atomic<bool> peerGone{false};
    server.get("/endless", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            std::string block(64 * 1024, 'e');
            // The write fails once the client has closed the connection. That is how the server
            // learns of the cancellation, and returning false afterwards ends the body.
            if (!sink.write(block.data(), block.size())) {
                peerGone = true;
                loop.post([] {});  // wakes runUntil, which looks again only when work is posted
            }
            std::this_thread::sleep_for(10ms);
            return !peerGone;
        });
    });
    server.start();
    auto destination = home.root() / "partial";
    auto request = get("/endless");
    request.destination = destination;
    // Added to on the thread that delivers chunks and read by the test's own thread.
    std::atomic<std::uint64_t> received{0};
    request.onChunk = [&](std::string_view chunk) {
        received += chunk.size();
        // An empty job wakes runUntil so that it looks at the counter again.
        loop.post([] {});
    };
    auto task = client->send(request);
    // Waits until more than 200000 bytes have come in, so the cancellation hits a download under
    // way and not one that has yet to start.
    ASSERT_TRUE(loop.runUntil([&] { return received > 200'000; }));
    task.cancel();
    finish(task);
    // A cancelled task throws base::Cancelled, unlike the closed client in the next test, which
    // ends its request with a base::Error of the kind cancelled.
    EXPECT_THROW(task.get(), base::Cancelled);
    ASSERT_TRUE(loop.runUntil([&] { return peerGone.load(); })) << "the server kept sending";
    // Checked only after the task has ended and the server has seen the connection close.
    EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(HttpClientTest, ClosingTheClientFailsRunningRequestsAsCancelled) {
    server.get("/stall", [&](const httplib::Request&, httplib::Response&) { server.waitUntilStopped(); });
    server.start();
    auto task = client->send(get("/stall"));
    // The request cannot end by itself, since the server holds it. Destroying the client must
    // finish the task, which outlives it, so that nobody waits on it forever.
    client.reset();
    finish(task);
    try {
        task.get();
        FAIL() << "the request succeeded";
    } catch (const base::Error& error) {
        EXPECT_EQ(platform::httpErrorKind(error), HttpErrorKind::cancelled);
    }
}

TEST_F(HttpClientTest, ResetConnectionsMakesTheNextRequestConnectAfresh) {
    server.get("/",
               [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
    server.start();
    auto first = receive(get("/"));
    // The same address again, so the connection kept from the first request must be taken up.
    // Without this step the third request would prove nothing about the reset.
    auto second = receive(get("/"));
    client->resetConnections();
    auto third = receive(get("/"));
    ASSERT_EQ(third.transfers.size(), 1u);
    EXPECT_FALSE(first.transfers[0].reusedConnection);
    EXPECT_TRUE(second.transfers[0].reusedConnection);
    EXPECT_FALSE(third.transfers[0].reusedConnection);
    // A handshake time above zero confirms that a connection was really set up anew and not just
    // labelled so.
    EXPECT_GT(third.transfers[0].tlsHandshake, base::Seconds(0));
}

// Finishes the digest, so a context can be read only once. Each byte gives two characters, the
// high half first: 0xa7 becomes "a7". A SHA-256 value of 32 bytes gives 64 characters.
std::string hexDigest(EVP_MD_CTX* digest) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest, value, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += "0123456789abcdef"[value[i] >> 4];
        hex += "0123456789abcdef"[value[i] & 15];
    }
    return hex;
}

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The deleter is a plain function pointer, so it has to be passed in along with the context. The
// context comes back ready for its first update.
Digest newDigest() {
    Digest digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    return digest;
}

TEST_F(HttpClientTest, StreamsALargeDownloadToDiskHashingItOnTheWay) {
    constexpr std::uint64_t size = 100ull * 1024 * 1024;
    server.get("/large", [](const httplib::Request&, httplib::Response& response) {
        testing_support::serveGeneratedBody(response, size);
    });
    server.start();
    auto digest = newDigest();
    auto destination = home.root() / "large.bin";
    auto request = get("/large");
    request.destination = destination;
    request.onChunk = [&](std::string_view chunk) {
        // Chunks must come on another thread, so hashing 100 MiB does not hold up the loop. The
        // digest needs no lock, as the test reads it only after the request has ended.
        EXPECT_FALSE(loop.isLoopThread());
        EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    };
    auto response = receive(request);
    EXPECT_EQ(response.status, 200);
    // With a destination set, the bytes go to the file and must not be kept in memory as well.
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(std::filesystem::file_size(destination), size);
    // The mode must be exactly 0600: readable and writable by the owner and closed to everyone
    // else.
    EXPECT_EQ(std::filesystem::status(destination).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The callback's bytes are compared with the known sum of the generated body, so a chunk lost,
    // repeated or out of order changes the result. The size check above covers the file.
    EXPECT_EQ(hexDigest(digest.get()), testing_support::generatedBodySha256(size));
}

// A consumer slower than the network makes the transfer pause and resume many times over; every byte
// must still arrive once and in order.
TEST_F(HttpClientTest, ASlowChunkConsumerHoldsTheTransferBackWithoutLosingData) {
    constexpr std::uint64_t size = 48ull * 1024 * 1024;
    server.get("/large", [](const httplib::Request&, httplib::Response& response) {
        testing_support::serveGeneratedBody(response, size);
    });
    server.start();
    auto digest = newDigest();
    auto busywork = newDigest();
    auto request = get("/large");
    request.destination = home.root() / "slow.bin";
    // Short on purpose: time in which the transfer is held back for its consumer must not end the
    // request as idle.
    request.idleTimeout = 2s;
    request.onChunk = [&](std::string_view chunk) {
        EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
        // Hashes the chunk eight more times just to be slow. The result is not read. The real
        // digest is updated once per chunk, above.
        for (int i = 0; i < 8; ++i) EVP_DigestUpdate(busywork.get(), chunk.data(), chunk.size());
    };
    auto response = receive(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(std::filesystem::file_size(home.root() / "slow.bin"), size);
    EXPECT_EQ(hexDigest(digest.get()), testing_support::generatedBodySha256(size));
}

}  // namespace
