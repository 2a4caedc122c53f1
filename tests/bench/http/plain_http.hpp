#pragma once
// What the benchmarks hold the program's service calls against: plain libcurl easy
// transfers on the calling thread, each on a fresh connection with the program's
// headers; and the core layout that keeps the fake service off the client's cores.

#include <curl/curl.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovik::bench {

// The fake service is started on the first two usable cores and everything else
// (the runtime's threads, the plain transfers) on the rest: threads keep the cores of
// the thread that starts them. Made first, it puts the calling thread on the client's
// cores.
struct PinnedCores {
  cpu_set_t all{};
  cpu_set_t service{};
  cpu_set_t client{};
  PinnedCores() {
    sched_getaffinity(0, sizeof all, &all);
    int seen = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &all)) continue;
      CPU_SET(c, seen++ < 2 ? &service : &client);
    }
    if (CPU_COUNT(&client) < 2) client = service = all;  // too few cores to split
    to(client);
  }
  void to(const cpu_set_t& set) { sched_setaffinity(0, sizeof set, &set); }
};

inline double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

inline double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// One request as a plain easy transfer; the body, or an exception when no 2xx answer
// came. A request body goes with POST; roots_pem, when given, is the whole root set
// the server's certificate is checked against, handed to curl as text.
inline std::string plain_request(const std::string& url, const std::string& token,
                                 const std::string* post_body = nullptr,
                                 const std::string* roots_pem = nullptr) {
  const std::string auth = "Authorization: Bearer " + token;
  CURL* e = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  if (post_body) headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, "OvikBar/0.4.0");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 15000L);
  curl_blob roots{};
  if (roots_pem) {
    roots = {const_cast<char*>(roots_pem->data()), roots_pem->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
  }
  if (post_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, post_body->c_str());
  }
  curl_easy_setopt(
      e, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  if (rc != CURLE_OK || status < 200 || status > 299)
    throw std::runtime_error("plain transfer failed: " + url);
  return body;
}

}  // namespace ovik::bench
