#pragma once
// C++ side of the fake account service: starts server.py as a child
// process on a free loopback port and drives its control API. Tests only.
//
//   vigrel::testsupport::FakeAccountProcess fa({"--token", "tok"});
//   fa.Fault("/api/vigrel/policy", {{"status", 500}});
//   client.api = fa.URL();
//   auto seen = fa.Requests("/api/vigrel/events");
#include <curl/curl.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "support/tls/test_ca.h"
#include "support/tls/test_servers.h"

namespace vigrel::testsupport {

class FakeAccountProcess {
 public:
  // extra: server.py options ("--token", "T", "--tls-cert", ...). With
  // --tls-cert the service speaks https and URL() names host (whose
  // certificate the test made; the test maps it to 127.0.0.1).
  explicit FakeAccountProcess(std::vector<std::string> extra = {}, std::string host = "127.0.0.1")
      : proc_(argv(extra)), host_(std::move(host)) {
    for (const auto& a : extra) tls_ = tls_ || a == "--tls-cert";
  }

  int Port() const { return proc_.port(); }
  std::string URL() const {
    return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(Port());
  }
  // The control API is always reached on 127.0.0.1 (certificate unchecked).
  std::string ControlURL() const {
    return std::string(tls_ ? "https://" : "http://") + "127.0.0.1:" + std::to_string(Port());
  }

  // POST /_control; throws when the service refuses the operation.
  Json Control(const Json& op) const {
    std::string out = post(ControlURL() + "/_control", EncodeJSON(op));
    auto doc = ParseJSON(out);
    if (!doc || !doc->is_object() || !(*doc)["ok"].get<bool>()) {
      throw std::runtime_error("fake account control failed: " + out);
    }
    return *doc;
  }

  void Reset() const { Control({{"op", "reset"}}); }
  // Makes the next `times` requests to path misbehave (see server.py).
  void Fault(const std::string& path, Json fields, int times = 1) const {
    fields["op"] = "fault";
    fields["path"] = path;
    fields["times"] = times;
    Control(fields);
  }
  // Creates or changes a device; returns its record ("token", "id", ...).
  Json Device(Json fields) const {
    fields["op"] = "device";
    return Control(fields);
  }
  // What arrived (optionally only at path), oldest first.
  std::vector<Json> Requests(const std::string& path = "") const {
    Json op = {{"op", "requests"}};
    if (!path.empty()) op["path"] = path;
    Json doc = Control(op);
    return doc["requests"].get<std::vector<Json>>();
  }

 private:
  static std::vector<std::string> argv(const std::vector<std::string>& extra) {
    std::vector<std::string> a = {"/usr/bin/python3", SupportPath("fake_account/server.py"), "--port", "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  static std::size_t collect(char* p, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }

  static std::string post(const std::string& url, const std::string& body) {
    CURL* h = curl_easy_init();
    if (!h) throw std::runtime_error("curl_easy_init failed");
    std::string out;
    struct curl_slist* hdrs = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("fake account control: ") + curl_easy_strerror(rc));
    return out;
  }

  ServerProcess proc_;
  std::string host_;
  bool tls_ = false;
};

}  // namespace vigrel::testsupport
