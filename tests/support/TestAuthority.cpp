/*
 * Builds the paths of the certificates and keys for TLS tests, all in the one folder that the
 * build passes in as QUILLON_TEST_AUTHORITY_DIR; nothing is opened here.
 */
#include "support/TestAuthority.h"

namespace testing_support {

namespace {
std::string file(const char* name) { return std::string(QUILLON_TEST_AUTHORITY_DIR) + "/" + name; }
}  // namespace

std::string TestAuthority::caCertificate() { return file("ca.pem"); }
std::string TestAuthority::serverCertificate() { return file("server.pem"); }
std::string TestAuthority::serverKey() { return file("server.key"); }
std::string TestAuthority::foreignCertificate() { return file("foreign.pem"); }
std::string TestAuthority::foreignKey() { return file("foreign.key"); }

}  // namespace testing_support
