// The wire/h1 request head parser alone, on the three heads of bench/bench_h1.py, in bytes per
// second. A fresh RequestHead per parse, as the codec makes one per request; with the fields
// filling the head's map, and left as a list as the Python codec has them.
#include "wire/h1/head_parser.h"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

namespace {

using quillet::h1::parse_request_head;
using quillet::h1::ParseStatus;
using quillet::h1::RequestHead;
using quillet::h1::RequestLimits;

constexpr std::string_view kCurlGet =
    "GET /index.html HTTP/1.1\r\n"
    "Host: example.com\r\n"
    "User-Agent: curl/8.5.0\r\n"
    "Accept: */*\r\n"
    "\r\n";

constexpr std::string_view kBrowserGet =
    "GET /static/app/main.css?v=3f9a2c HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Accept: text/css,*/*;q=0.1\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Referer: https://www.example.com/account/settings\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-GB,en-US;q=0.9,en;q=0.8\r\n"
    "\r\n";

constexpr std::string_view kApiPost =
    "POST /api/v1/items HTTP/1.1\r\n"
    "Host: api.example.com\r\n"
    "User-Agent: python-client/2.1\r\n"
    "Accept: application/json\r\n"
    "Content-Type: application/json\r\n"
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl\r\n"
    "Content-Length: 45\r\n"
    "\r\n";

// `listed`: the fields stay a list (as the Python codec asks), instead of filling the head's map.
void parse(benchmark::State& state, std::string_view head, bool listed) {
  RequestLimits limits;
  limits.fields_as_list = listed;
  for (auto _ : state) {
    RequestHead parsed;
    const auto outcome = parse_request_head(head, limits, &parsed);
    if (outcome.status != ParseStatus::kComplete || outcome.consumed != head.size()) {
      state.SkipWithError("the head did not parse whole");
      break;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}

void parse_head(benchmark::State& state, std::string_view head) {
  parse(state, head, false);
}
void parse_head_listed(benchmark::State& state, std::string_view head) {
  parse(state, head, true);
}

BENCHMARK_CAPTURE(parse_head, curl_get, kCurlGet);
BENCHMARK_CAPTURE(parse_head, browser_get, kBrowserGet);
BENCHMARK_CAPTURE(parse_head, api_post, kApiPost);
BENCHMARK_CAPTURE(parse_head_listed, curl_get, kCurlGet);
BENCHMARK_CAPTURE(parse_head_listed, browser_get, kBrowserGet);
BENCHMARK_CAPTURE(parse_head_listed, api_post, kApiPost);

}  // namespace

BENCHMARK_MAIN();
