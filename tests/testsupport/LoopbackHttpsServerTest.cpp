/*
 * Runs the loopback HTTPS server against a separate client that verifies certificates. Each test
 * registers its routes, starts the server, then connects. Together they cover normal exchanges, a
 * certificate the client must refuse, a connection broken on purpose, and a stop while a handler
 * is still waiting.
 */
#include <gtest/gtest.h>

#include "support/GeneratedBody.h"
#include "support/LoopbackHttpsServer.h"
#include "support/TestAuthority.h"

namespace testing_support {
namespace {

// httplib's own client, verifying against the test authority: independent of the application's client->
std::unique_ptr<httplib::SSLClient> verifyingClient(const LoopbackHttpsServer& server) {
    // Connects to the host and port of the server, so the tests call this after `start`. Without
    // keep-alive, each request gets a connection of its own.
    auto client = std::make_unique<httplib::SSLClient>(server.host(), server.port());
    client->set_ca_cert_path(TestAuthority::caCertificate().c_str());
    client->enable_server_certificate_verification(true);
    client->set_keep_alive(false);
    return client;
}

// The parameter is the address to listen on, which also has to appear in the origin.
class LoopbackHttpsServerHosts : public testing::TestWithParam<std::string> {};

TEST_P(LoopbackHttpsServerHosts, ServesRoutesOverVerifiedTls) {
    LoopbackHttpsServer server({.host = GetParam()});
    // The group in the pattern arrives as matches[1]: /echo/word with the body "payload" answers
    // "word:payload". The copied header shows that request headers get through as well.
    server.post("/echo/(\\w+)", [](const httplib::Request& request, httplib::Response& response) {
        response.set_header("X-Seen", request.get_header_value("X-Sent"));
        response.set_content(request.matches[1].str() + ":" + request.body, "text/plain");
    });
    server.get("/big",
               [](const httplib::Request&, httplib::Response& response) { serveGeneratedBody(response, 1'000'000); });
    server.start();
    EXPECT_EQ(server.origin(), "https://" + GetParam() + ":" + std::to_string(server.port()));

    auto client = verifyingClient(server);
    auto result = client->Post("/echo/word", {{"X-Sent", "marker"}}, "payload", "text/plain");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "word:payload");
    EXPECT_EQ(result->get_header_value("X-Seen"), "marker");

    auto big = client->Get("/big");
    ASSERT_TRUE(big) << httplib::to_string(big.error());
    EXPECT_EQ(big->body.size(), 1'000'000u);
    // The generated pattern must not repeat block by block, or a download test could pass on a wrong offset.
    EXPECT_NE(big->body.substr(0, 65536), big->body.substr(65536, 65536));
}

// Both addresses are loopback on Linux; the server's certificate has to be valid for each, since
// the client verifies it.
INSTANTIATE_TEST_SUITE_P(Addresses, LoopbackHttpsServerHosts, testing::Values("127.0.0.1", "127.0.0.2"));

TEST(LoopbackHttpsServer, ForeignCertificateIsRefusedByAVerifyingClient) {
    LoopbackHttpsServer server({.foreignCertificate = true});
    server.get("/",
               [](const httplib::Request&, httplib::Response& response) { response.set_content("x", "text/plain"); });
    server.start();
    auto client = verifyingClient(server);
    auto result = client->Get("/");
    ASSERT_FALSE(result);
    // The exact error tells a refused certificate from a server that could not be reached.
    EXPECT_EQ(result.error(), httplib::Error::SSLServerVerification);
}

TEST(LoopbackHttpsServer, ResetConnectionBreaksTheExchange) {
    LoopbackHttpsServer server;
    server.get("/reset", [](const httplib::Request& request, httplib::Response&) {
        // The handler leaves the response alone; the client must end with an error, not with an
        // empty answer.
        LoopbackHttpsServer::resetConnection(request);
    });
    server.start();
    auto client = verifyingClient(server);
    auto result = client->Get("/reset");
    EXPECT_FALSE(result);
}

TEST(LoopbackHttpsServer, StopReleasesAStalledHandler) {
    LoopbackHttpsServer server;
    // Atomic because the handler sets the flags on a server thread while the test reads them on
    // its own.
    std::atomic<bool> released{false};
    std::atomic<bool> entered{false};
    server.get("/stall", [&](const httplib::Request&, httplib::Response&) {
        entered = true;
        released = server.waitUntilStopped();
    });
    server.start();
    std::thread caller([&] {
        auto client = verifyingClient(server);
        // Long enough that the client does not give up before `stop` has released the handler.
        client->set_read_timeout(std::chrono::seconds(20));
        client->Get("/stall");
    });
    while (!entered) std::this_thread::yield();
    // Reached only once the handler has been entered, so the stop meets a request in progress. The
    // join must come before the locals captured by the thread go out of scope.
    server.stop();
    caller.join();
    EXPECT_TRUE(released);
}

}  // namespace
}  // namespace testing_support
