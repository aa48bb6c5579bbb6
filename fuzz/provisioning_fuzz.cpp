// Fuzz target: the provisioning file's reader on arbitrary text, alone and
// with the text placed where a secret goes (the authorization value, the chat
// token, the VPN configuration) after a marker. Whatever the text, the
// records the reader and its getters write never hold the marker (nor does
// the VPN entry's fault text): a fault names the file, the place and the kind
// of fault, never a value.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "utils/log/test_sink.h"
#include "utils/settings.h"
#include "wd/vpn_client.h"

namespace {

constexpr char kMarker[] = "Zs3cr3tZ";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void read_every_key(const nlohmann::json& doc) {
  std::string text;
  bool flag = false;
  for (const char* key : {"server_type", "tls_ca_file"}) zolt::provisioning_get(doc, key, &text);
  for (const char* key : {"cloud_gatrel_server", "cloud_lumar", "cloud_okalo"})
    zolt::provisioning_get(doc, key, &flag);
  for (const char* key : {"authorization", "chatwoot_base_url", "chatwoot_token"})
    zolt::provisioning_get(doc, "wpp", key, &text);
  // the VPN client logs this text when it is not empty
  check(zolt::parse_vpn_entry(doc).fault.find(kMarker) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned long long run = 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  // the secret starts with the marker; the input goes on from there, and may
  // end the string, the document, or neither
  const std::string placed[] = {
      input,
      "{\"wpp\": {\"authorization\": \"Bearer " + std::string(kMarker) + input,
      "{\"wpp\": {\"chatwoot_token\": \"" + std::string(kMarker) + input,
      "{\"vpn\": {\"id\": 7, \"config\": \"client\\n" + std::string(kMarker) + input,
  };
  for (const std::string& text : placed) {
    zolt::scoped_log_capture capture;
    // a new version each time, so every fault is logged
    const nlohmann::json doc = zolt::parse_provisioning(text, std::to_string(++run));
    read_every_key(doc);
    for (const zolt::recorded_log& r : capture.records())
      check(r.text.find(kMarker) == std::string::npos);
  }
  return 0;
}
