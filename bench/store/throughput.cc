// Throughput of 4 MiB ranged GETs or 4 MiB PUTs against one URL, from N threads, each with
// one kept-alive libcurl handle. Prints one JSON line. Built and run by run.py.
//
//   throughput get URL OBJECT_SIZE THREADS SECONDS [HEADER]...
//   throughput put URL PART_SIZE THREADS SECONDS [HEADER]...
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long kSpan = 4 << 20;

size_t Count(char*, size_t size, size_t n, void* total) {
  *static_cast<long*>(total) += static_cast<long>(size * n);
  return size * n;
}

struct Totals {
  std::atomic<long> requests{0}, bytes{0}, failures{0};
};

void Worker(bool get, const std::string& url, long size, double seconds, int index,
            const std::vector<std::string>& headers, Totals& totals) {
  CURL* curl = curl_easy_init();
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  std::string body(get ? 0 : size, 'v');
  long got = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Count);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!get) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  long spans = std::max(1L, size / kSpan);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (long k = index; std::chrono::steady_clock::now() < until; k += 7) {
    std::string range;
    if (get) {
      long off = (k % spans) * kSpan;
      range = std::to_string(off) + "-" + std::to_string(off + kSpan - 1);
      curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    }
    got = 0;
    long status = 0;
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status >= 300) {
      ++totals.failures;
      continue;
    }
    ++totals.requests;
    totals.bytes += get ? got : size;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: throughput get|put URL SIZE THREADS SECONDS [HEADER]...\n");
    return 2;
  }
  bool get = std::string(argv[1]) == "get";
  std::string url = argv[2];
  long size = std::atol(argv[3]);
  int threads = std::atoi(argv[4]);
  double seconds = std::atof(argv[5]);
  std::vector<std::string> headers(argv + 6, argv + argc);
  curl_global_init(CURL_GLOBAL_ALL);
  Totals totals;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back(Worker, get, url, size, seconds, i, std::cref(headers), std::ref(totals));
  }
  for (auto& t : pool) t.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "{\"mode\": \"%s\", \"threads\": %d, \"requests\": %ld, \"failures\": %ld, "
      "\"bytes\": %ld, \"seconds\": %.3f, \"MBps\": %.1f}\n",
      argv[1], threads, totals.requests.load(), totals.failures.load(), totals.bytes.load(), took,
      totals.bytes.load() / took / 1e6);
  return totals.failures.load() > 0 ? 1 : 0;
}
