// Hostile peers: whatever the server does, a request ends within its time
// limit, without a crash and in bounded memory, as a response (which counts)
// or as a failure without response (which the probe retries). A peer that
// completes a handshake presents the genuine chain: it is the Pardalox
// server or a front end of it, misbehaving, and the pin must hold for the
// whole connection.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "platform/request_agent.h"
#include "testpardaloxconn/pinned_dialer.h"
#include "tests/support/chains.h"
#include "tests/support/raw_tls_peer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;

// Serves both as the agent's requestChain option and as the base of the elapsed-time check, so the
// two move together. Keep it in whole seconds: the cast to seconds below would cut a fraction off
// the option but not off the check.
constexpr auto kLimit = 3s;  // the request-chain limit of the agent under test

// Handshake with the genuine chain and read the request: the start of every
// script that misbehaves at the HTTP level.
bool Greet(RawConnection& c) { return c.Handshake(testsupport::GenuineChain()) && !c.ReadRequestHead().empty(); }

struct HostileCase {
  const char* name;
  testsupport::RawScript script;
  // Selects which fields the test reads: status and maxBody when true, errContains when false.
  bool response;            // a response arrived (and counts)
  int status;               // its status
  std::size_t maxBody;      // the body returned is at most this long
  const char* errContains;  // without response: part of the error text

  // Without response: what the error text must not hold.
  const char* errLacks = nullptr;
};

// GoogleTest prints the parameter through this operator; without it, failure messages would show
// the struct as raw bytes.
std::ostream& operator<<(std::ostream& os, const HostileCase& c) { return os << c.name; }

// Stops before the blank line, so a script can append headers and decide whether the head ever
// ends.
const std::string kOkHead = "HTTP/1.1 200 OK\r\n";

// Sends blocks of one byte until the client stops reading or the peer stops.
void Flood(RawConnection& c) {
  const std::string block(64 * 1024, 'x');
  while (!c.Stopping() && c.SendTls(block)) {
  }
}

// A redirect to next that sets count cookies of about 4 KB each, named after
// next: inside the head's limit and the jar's.
std::string RedirectSettingCookies(const std::string& next, int count) {
  std::string head = "HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0\r\n";
  for (int i = 0; i < count; ++i) {
    head += "Set-Cookie: c" + next.substr(1) + "_" + std::to_string(i) + "=" + std::string(4000, 'v') + "\r\n";
  }
  return head + "\r\n";
}

// The peak resident memory of this process so far, in KiB.
long PeakMemoryKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// What one request may add to the peak memory of this process: the largest
// body the client keeps (8 MiB) as it grows, and room for a sanitizer's
// bookkeeping.
constexpr long kMaxGrowthKiB = 64 * 1024;

std::vector<HostileCase> Cases() {
  return {
      {"accepts TCP and never speaks", [](RawConnection& c) { c.Hold(); }, false, 0, 0, "timeout"},
      {"stalls mid-handshake",
       [](RawConnection& c) {
         (void)c.ReadSome();  // the ClientHello, never answered
         c.Hold();
       },
       false, 0, 0, "timeout"},
      {"answers with bytes that are not TLS",
       [](RawConnection& c) {
         (void)c.ReadSome();
         c.SendRaw("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
         c.Hold(1s);
       },
       false, 0, 0, "tls handshake"},
      {"sends a TLS alert",
       [](RawConnection& c) {
         (void)c.ReadSome();
         c.SendRaw(std::string("\x15\x03\x03\x00\x02\x02\x28", 7));  // fatal handshake_failure
         c.Hold(1s);
       },
       false, 0, 0, "tls handshake"},
      {"resets mid-handshake",
       [](RawConnection& c) {
         (void)c.ReadSome();
         c.Reset();
       },
       false, 0, 0, "tls handshake"},
      {"completes TLS, then never answers",
       [](RawConnection& c) {
         if (Greet(c)) c.Hold();
       },
       false, 0, 0, "timeout"},
      {"sends headers that never end",
       [](RawConnection& c) {
         if (!Greet(c) || !c.SendTls(kOkHead)) return;
         for (int i = 0; !c.Stopping() && c.SendTls("X-Drip-" + std::to_string(i) + ": x\r\n"); ++i) c.Pause(100ms);
       },
       false, 0, 0, "timeout"},
      {"sends a header block far over any sane size",
       [](RawConnection& c) {
         if (Greet(c)) c.SendTls(kOkHead + "X-Huge: " + std::string(1 << 20, 'h') + "\r\n\r\n");
         c.Hold(1s);
       },
       false, 0, 0, "header limit exceeded"},
      {"drips the body a byte at a time past the limits",
       [](RawConnection& c) {
         if (!Greet(c) || !c.SendTls(kOkHead + "Content-Length: 100000\r\n\r\n")) return;
         while (!c.Stopping() && c.SendTls("d")) c.Pause(50ms);
       },
       true, 200, 100, ""},
      {"lies in Content-Length (short body, then closes)",
       [](RawConnection& c) {
         if (Greet(c)) c.SendTls(kOkHead + "Content-Length: 1000\r\n\r\nonly this");
       },
       true, 200, 9, ""},
      {"breaks chunked encoding",
       [](RawConnection& c) {
         if (Greet(c)) c.SendTls(kOkHead + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz-not-a-size\r\n");
         c.Hold(1s);
       },
       true, 200, 5, ""},
      {"answers 200 with an endless body",
       [](RawConnection& c) {
         if (!Greet(c) || !c.SendTls(kOkHead + "Connection: close\r\n\r\n")) return;
         const std::string block(64 * 1024, 'e');
         while (!c.Stopping() && c.SendTls(block)) {
         }
       },
       true, 200, 8 * 1024 * 1024, ""},
      {"answers 503 and drips the rest",
       [](RawConnection& c) {
         if (!Greet(c) || !c.SendTls("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 50\r\n\r\n")) return;
         while (!c.Stopping() && c.SendTls("u")) c.Pause(200ms);
       },
       true, 503, 50, ""},
      // Bytes left after a complete response belong to no request of the
      // client's: the connection that holds them is never used again, or the
      // next hop would take them for its answer.
      {"sends bytes after a complete response, then answers the next hop",
       [](RawConnection& c) {
         if (!c.Handshake(testsupport::GenuineChain())) return;
         const std::string head = c.ReadRequestHead();
         if (head.starts_with("GET / ")) {
           c.SendTls(
               "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"
               "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
           c.Hold();
         } else if (!head.empty()) {
           c.SendTls(kOkHead + "Content-Length: 7\r\n\r\ngenuine");
           c.Hold(1s);
         }
       },
       true, 200, 7, ""},
      // The limit is one for the whole chain of requests, not one a hop.
      {"redirects to itself just inside the limit each time",
       [](RawConnection& c) {
         if (!Greet(c)) return;
         c.Pause(kLimit - 1s);
         c.SendTls("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         c.Hold(1s);
       },
       false, 0, 0, "timeout"},
      // Past the pin check: a front end of the genuine server that misbehaves
      // in ways Beast's own limits do not cover.
      {"sends a chunk-size line that never ends",
       [](RawConnection& c) {
         if (Greet(c) && c.SendTls(kOkHead + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;x=")) Flood(c);
       },
       true, 200, 5, ""},
      {"sends a trailer that never ends",
       [](RawConnection& c) {
         if (Greet(c) && c.SendTls(kOkHead + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: ")) Flood(c);
       },
       true, 200, 5, ""},
      // Two redirects on one connection set 30 cookies of 4 KB for the third
      // request: more than its Cookie header can carry.
      {"sets more cookies over two redirects than a request can carry",
       [](RawConnection& c) {
         if (!Greet(c) || !c.SendTls(RedirectSettingCookies("/a", 15)) || c.ReadRequestHead().empty() ||
             !c.SendTls(RedirectSettingCookies("/b", 15)) || c.ReadRequestHead().empty()) {
           return;
         }
         c.SendTls(kOkHead + "Content-Length: 2\r\n\r\nok");
         c.Hold(1s);
       },
       false, 0, 0, "request headers too large"},
      // TLS 1.2: after the request, the server asks for a new handshake and
      // presents an interceptor's chain in it; it answers 200 only once that
      // handshake completed. The client refuses, and the server, as OpenSSL
      // does, ends the connection with an alert.
      {"renegotiates to an interceptor's chain",
       [](RawConnection& c) {
         if (!c.Handshake(testsupport::GenuineChain(), {.tls12Only = true}) || c.ReadRequestHead().empty()) return;
         if (c.Renegotiate(testsupport::InterceptorChain())) c.SendTls(kOkHead + "Content-Length: 2\r\n\r\nok");
         c.Hold(1s);
       },
       false, 0, 0, "reading response: sslv3 alert handshake failure", "certificate"},
      // With verification off there is no verification result to name.
      {"demands a client certificate (TLS 1.2)",
       [](RawConnection& c) {
         (void)c.Handshake(testsupport::GenuineChain(), {.tls12Only = true, .demandClientCertificate = true});
         c.Hold(1s);
       },
       false, 0, 0, "tls handshake: sslv3 alert handshake failure", "certificate verify failed"},
      {"answers 101 Switching Protocols",
       [](RawConnection& c) {
         if (Greet(c))
           c.SendTls("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
         c.Hold(1s);
       },
       true, 101, 0, ""},
  };
}

class HostilePeer : public testing::TestWithParam<HostileCase> {};

TEST_P(HostilePeer, EndsWithinTheLimitWithTheRightKindOfOutcome) {
  const HostileCase& c = GetParam();
  testsupport::RawTlsPeer peer(c.script);

  platform::HttpTransport transport;
  transport.dialTLS = pardalox::makeDialer(pardalox::serverFingerprints, true);
  platform::HttpClientOptions options;
  options.requestChain = std::chrono::duration_cast<std::chrono::seconds>(kLimit);
  platform::RequestAgent agent(
      platform::HttpClient(std::move(transport), std::make_shared<platform::CookieJar>(), options));

  const long peakBefore = PeakMemoryKiB();
  const auto start = std::chrono::steady_clock::now();
  const platform::HttpResult outcome = agent.Get(peer.Url()).End();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  peer.Stop();

  EXPECT_LT(elapsed, kLimit + 1s);
  EXPECT_LT(PeakMemoryKiB() - peakBefore, kMaxGrowthKiB);
  ASSERT_EQ(outcome.response.has_value(), c.response) << outcome.err.Text();
  if (c.response) {
    EXPECT_FALSE(outcome.err) << outcome.err.Text();
    EXPECT_EQ(outcome.response->status, c.status);
    EXPECT_LE(outcome.body.size(), c.maxBody);
    EXPECT_EQ(outcome.body.empty(), c.maxBody == 0) << "a body that counts";
  } else {
    ASSERT_TRUE(outcome.err);
    EXPECT_EQ(outcome.body, "");
    EXPECT_FALSE(outcome.err.Is(pardalox::errCertMismatch));
    EXPECT_NE(outcome.err.Text().find(c.errContains), std::string::npos) << outcome.err.Text();
    if (c.errLacks != nullptr) {
      EXPECT_EQ(outcome.err.Text().find(c.errLacks), std::string::npos) << outcome.err.Text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Battery, HostilePeer, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<HostileCase>& param) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs unique results, so case names must still differ after
                           // replacement: "breaks chunked encoding" becomes
                           // "breaks_chunked_encoding".
                           std::string name;
                           for (const char* p = param.param.name; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

}  // namespace
