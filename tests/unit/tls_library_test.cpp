// The TLS library is the system's shared object, mapped at the first TLS
// connection and not before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "utils/net/tls_library.h"

namespace {

bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// Run in a process of its own (the test program started again for this test
// alone), so no earlier test has loaded the library.
TEST(TlsLibrary, MappedOnlyAtTheFirstUseAndKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool before = mapped("libmbed");
        const zolt::tls::library* lib = zolt::tls::load_library();
        const bool after = mapped("libmbedtls") && mapped("libmbedx509") && mapped("libmbedcrypto");
        const bool complete = lib != nullptr && lib->ssl_handshake != nullptr && lib->asn1_get_tag != nullptr;
        std::exit(!before && complete && after && zolt::tls::load_library() == lib ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
