#include "testpardaloxconn/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/redirect.h"
#include "testpardaloxconn/pinned_dialer.h"
#include "tests/support/chains.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tls_test_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Behaviour;
using testsupport::ConnectionPlan;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::TlsTestServer;

// A connection that passes the probe's pin check, so the handler's answer decides the outcome.
ConnectionPlan Genuine(testsupport::Handler handler = {}) {
  return testsupport::Presenting(testsupport::GenuineChain(), std::move(handler));
}

// The handler is there to be missed: the probe must drop this connection before it sends a
// request. Were the check skipped, the 200 would turn the expected failure into a success.
ConnectionPlan Intercepted() {
  return testsupport::Presenting(testsupport::InterceptorChain(), [](const RecordedRequest&) {
    return Reply{.status = 200, .body = "from the interceptor"};
  });
}

// Based on the genuine plan so that the chain cannot be the cause of the failure: what the probe
// meets is a closed connection, which it may try again.
ConnectionPlan DroppedAtOnce() {
  ConnectionPlan plan = Genuine();
  plan.behaviour = Behaviour::CloseImmediately;
  return plan;
}

// The captures are copies because the server calls the handler long after this function has
// returned, and may call it more than once.
testsupport::Handler Answer(int status, std::string body = {}) {
  return [status, body](const RecordedRequest&) { return Reply{.status = status, .body = body}; };
}

// The location is sent as given, so a test can also send one that is no valid URL.
testsupport::Handler RedirectTo(std::string location) {
  return [location](const RecordedRequest&) { return Reply{.status = 302, .headers = {{"Location", location}}}; };
}

// What one whole request came to, over all its attempts; numTries counts attempts, not the hops of
// a redirect.
struct Outcome {
  std::string body;
  platform::Error err;
  int numTries;
  std::chrono::steady_clock::duration elapsed;
};

Outcome Probe(const std::string& url, const pardalox::Sleeper& sleep = platform::SleepSeconds) {
  pardalox::GetRequest_t request{.Uri = url, .numTries = 0};
  const auto start = std::chrono::steady_clock::now();
  auto [body, err] = request.GetRequest(sleep);
  return {body, err, request.numTries, std::chrono::steady_clock::now() - start};
}

TEST(Probe, SuccessOnFirstAttemptSendsOnePlainGet) {
  // Proxy settings in the environment are never consulted.
  const testsupport::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  // Programs differ in which spelling they read, so both are set. A probe that obeyed either would
  // connect to port 9 and not to the server below.
  const testsupport::ScopedEnv lowerCaseProxy("https_proxy", "http://127.0.0.1:9");
  TlsTestServer server({Genuine(Answer(200, "pardalox root"))});
  const Outcome o = Probe(server.Url());

  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.body, "pardalox root");
  EXPECT_EQ(o.numTries, 1);
  // Less than one pause, so none comes before the first attempt or after a success.
  EXPECT_LT(o.elapsed, 2s);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests.front();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/");
  EXPECT_EQ(r.version, "1.1");
  EXPECT_EQ(r.body, "");
  // The whole list is compared, order included, so an added header such as Accept or Cookie fails
  // the test as surely as a missing one.
  const std::vector<std::pair<std::string, std::string>> expectedHeaders = {
      {"Host", "127.0.0.1:" + std::to_string(server.Port())},
      {"User-Agent", "TestPardaloxConnection/1.2.0"},
      {"Content-Type", "application/json"},
  };
  EXPECT_EQ(r.headers, expectedHeaders);
}

TEST(Probe, AnyOtherStatusFailsAtOnceWithoutRetry) {
  // Only 200 is success: no other 2xx, not even one that carries the body.
  for (const int status : {404, 500, 503, 301, 204, 206}) {
    SCOPED_TRACE(status);
    TlsTestServer server({Genuine(Answer(status, "not here"))});
    const Outcome o = Probe(server.Url());
    EXPECT_TRUE(o.err);
    EXPECT_EQ(o.err.Text(), "unexpected status code: " + std::to_string(status) + "; []\n");
    EXPECT_EQ(o.body, "");
    EXPECT_EQ(o.numTries, 1);
    EXPECT_EQ(server.AcceptedConnections(), 1);
  }
}

// The path is first "/", then second "/start", then second "/landing?from=start", all within one
// attempt.
TEST(Probe, FollowsARedirectToAnotherServerWithItsCookies) {
  // The second server sets a cookie on its first hop and demands it on the
  // next; every connection it needs passes the pinned dialer too.
  TlsTestServer second({Genuine([](const RecordedRequest& r) {
                         if (r.target == "/start") {
                           return Reply{.status = 302,
                                        .headers = {{"Set-Cookie", "session=s3cr3t; Path=/; Secure"},
                                                    {"Location", "/landing?from=start"}}};
                         }
                         // The relative Location must be resolved against the second server with
                         // its query kept, and the cookie must come back without its attributes.
                         // If either goes wrong the request falls through to the 403, which ends
                         // the probe with an error.
                         if (r.target == "/landing?from=start" && r.Header("Cookie") == "session=s3cr3t") {
                           return Reply{.status = 200, .body = "welcome"};
                         }
                         return Reply{.status = 403};
                       })},
                       {.repeatLast = true});
  // Built after the second server, whose URL, with the port it was given, goes into this one's
  // Location.
  TlsTestServer first({Genuine(RedirectTo(second.Url() + "/start"))});

  const Outcome o = Probe(first.Url());
  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.body, "welcome");
  EXPECT_EQ(o.numTries, 1);
  EXPECT_EQ(first.Requests().size(), 1u);
  EXPECT_EQ(second.Requests().size(), 2u);
  EXPECT_EQ(first.Requests().front().Header("Cookie"), "");
}

// Looks at connections rather than answers: both cases end with the same body after one attempt
// and differ in which connection carried the second request.
TEST(Probe, KeepsAliveConnectionsWithinAnAttempt) {
  struct Case {
    const char* name;
    bool closeAfterRedirect;  // the server closes the connection it said it would keep
    int connections;          // accepted by the server
    int secondRequestConnection;
  };
  const Case cases[] = {
      {"a redirect to the same server reuses the connection", false, 1, 0},
      {"a pooled connection the server closed is redialled", true, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server({Genuine([&c](const RecordedRequest& r) {
                           if (r.target != "/") return Reply{.status = 200, .body = "landed"};
                           Reply redirect{.status = 302, .headers = {{"Location", "/landing"}}};
                           if (c.closeAfterRedirect) {
                             // The header promises a connection that keepAlive = false then
                             // closes, so the client keeps a dead one for its next request. It has
                             // to dial again within the same attempt: numTries stays 1 while the
                             // server accepts a second connection.
                             redirect.headers.emplace_back("Connection", "keep-alive");
                             redirect.keepAlive = false;
                           }
                           return redirect;
                         })},
                         {.repeatLast = true});
    const Outcome o = Probe(server.Url());
    EXPECT_FALSE(o.err) << o.err.Text();
    EXPECT_EQ(o.body, "landed");
    EXPECT_EQ(o.numTries, 1);
    EXPECT_EQ(server.AcceptedConnections(), c.connections);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connectionIndex, 0);
    // Indexes count from 0: a reused connection gives 0 and 0, a redialled one 0 and 1.
    EXPECT_EQ(requests[1].connectionIndex, c.secondRequestConnection);
  }
}

TEST(Probe, RetriesFailuresWithoutResponseAfterTwoSecondPauses) {
  TlsTestServer server({DroppedAtOnce(), DroppedAtOnce(), Genuine(Answer(200, "third time"))});
  // Each pause asked for, beside the connections the server had accepted by
  // then; it is slept all the same. The seconds asked for tell a pause of 2 s
  // from one of 3 s however slow the machine is.
  std::vector<std::pair<unsigned, int>> pauses;
  const Outcome o = Probe(server.Url(), [&](unsigned seconds) {
    pauses.emplace_back(seconds, server.AcceptedConnections());
    platform::SleepSeconds(seconds);
  });
  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.body, "third time");
  EXPECT_EQ(o.numTries, 3);
  const std::vector<std::pair<unsigned, int>> expectedPauses = {{2, 1}, {2, 2}};
  EXPECT_EQ(pauses, expectedPauses);
  EXPECT_GE(o.elapsed, 4s);
  EXPECT_LT(o.elapsed, 8s);
}

// Earlier mismatches leave no trace in the result. In the second row two intercepted attempts are
// followed by a refused third, and the error is the refusal, not the mismatch.
TEST(Probe, OnlyTheLastAttemptIsClassified) {
  struct Case {
    const char* name;
    std::vector<ConnectionPlan> plan;  // a connection after the plan is refused
    bool success;
    bool mismatch;
    int numTries;
  };
  std::vector<Case> cases;
  cases.push_back({"mismatch, then 200", {Intercepted(), Genuine(Answer(200))}, true, false, 2});
  cases.push_back({"mismatch, mismatch, refused", {Intercepted(), Intercepted()}, false, false, 3});
  cases.push_back({"mismatch three times", {Intercepted(), Intercepted(), Intercepted()}, false, true, 3});
  // The loop variable is not const because the plan is moved into the server; the other fields are
  // still read afterwards.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(std::move(c.plan));
    const Outcome o = Probe(server.Url());
    EXPECT_EQ(o.numTries, c.numTries);
    EXPECT_EQ(!o.err, c.success) << o.err.Text();
    EXPECT_EQ(o.err.Is(pardalox::errCertMismatch), c.mismatch) << o.err.Text();
    if (!c.success && !c.mismatch) {
      EXPECT_NE(o.err.Text().find("Connection refused"), std::string::npos) << o.err.Text();
    }
    // A rejected connection never carries a request.
    const auto requests = server.Requests();
    if (c.success) {
      ASSERT_EQ(requests.size(), 1u);
      // The request must have come on the last connection: with success on attempt 2, that is
      // index 1.
      EXPECT_EQ(requests.front().connectionIndex, c.numTries - 1);
    } else {
      EXPECT_TRUE(requests.empty());
    }
  }
}

TEST(Probe, RedirectFailuresAreFailuresWithoutResponse) {
  struct Case {
    const char* name;
    // The table is written before the first server exists, so a row cannot hold its URL. It holds
    // a function that makes the handler once both URLs are known.
    std::function<testsupport::Handler(const std::string& ownUrl, const std::string& otherUrl)> handler;
    std::string expectedInError;
    bool mismatch;
    // The loop row shows how this adds up: an attempt stops after 10 requests, and three attempts
    // make 30. In the other rows the first answer already ends the attempt, which gives 3.
    std::size_t requestsSeen;  // by the first server, over all three attempts
  };
  // Shared by the rows and reached three times by one of them, once in each attempt, hence
  // repeatLast.
  TlsTestServer unpinned({Intercepted()}, {.repeatLast = true});
  const std::vector<Case> cases = {
      {"redirect in the clear",
       [](const std::string& own, const std::string&) {
         return RedirectTo("http://" + own.substr(std::string("https://").size()) + "/");
       },
       "unsupported protocol scheme \"http\"", false, 3},
      {"redirect loop", [](const std::string&, const std::string&) { return RedirectTo("/again"); },
       "stopped after 10 redirects", false, 30},
      {"redirect to a server that is not pinned",
       [](const std::string&, const std::string& other) { return RedirectTo(other + "/"); }, "", true, 3},
      // Only the mismatch error itself counts, never a text that quotes it.
      {"unreadable redirect that quotes the mismatch text",
       [](const std::string&, const std::string&) {
         return RedirectTo("https://[::1/https connection failed because of certificate mismatch");
       },
       "failed to parse Location header", false, 3},
      // Hosts that are no DNS name are refused before any lookup, and never
      // reach a server. Cut at the NUL, the first would be 127.0.0.1 to the
      // resolver, which reads "0x7f.1" so, as it does the second: either
      // would dial this very server and be told a mismatch.
      {"redirect to a host with an encoded NUL",
       [](const std::string& own, const std::string&) {
         // The last colon in the URL is the one before the port, so this takes the server's own
         // port number.
         return RedirectTo("https://0x7f.1%00.evil.test:" + own.substr(own.rfind(':') + 1) + "/");
       },
       "failed to parse Location header \"https://0x7f.1%00.evil.test:", false, 3},
      {"redirect to a host in an old address notation",
       [](const std::string& own, const std::string&) {
         return RedirectTo("https://0x7f.1:" + own.substr(own.rfind(':') + 1) + "/");
       },
       "invalid host \"0x7f.1\"", false, 3},
      // A name that begins like an address is no address, and no path.
      {"redirect to a name that begins with an address",
       [](const std::string& own, const std::string&) {
         return RedirectTo("https://127.0.0.1.evil.test:" + own.substr(own.rfind(':') + 1) + "/");
       },
       "failed to parse Location header \"https://127.0.0.1.evil.test:", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Breaks a circle: the handler needs the server's URL, and the server needs its handler before
    // it has a URL. The handler reads the string when a request comes in, and none comes until
    // Probe runs, after the string is filled in.
    auto ownUrlHolder = std::make_shared<std::string>();
    TlsTestServer server(
        {Genuine([&, ownUrlHolder](const RecordedRequest& r) { return c.handler(*ownUrlHolder, unpinned.Url())(r); })},
        {.repeatLast = true});
    *ownUrlHolder = server.Url();
    const Outcome o = Probe(server.Url());
    ASSERT_TRUE(o.err);
    // The server did answer, with a 302, yet these failures are tried again, unlike a final status
    // such as 404.
    EXPECT_EQ(o.numTries, 3);
    EXPECT_EQ(o.err.Is(pardalox::errCertMismatch), c.mismatch) << o.err.Text();
    if (!c.expectedInError.empty()) {
      EXPECT_NE(o.err.Text().find(c.expectedInError), std::string::npos) << o.err.Text();
    }
    EXPECT_EQ(server.Requests().size(), c.requestsSeen);
    // One connection for each attempt: an attempt does not take over the connection of the one
    // before. The loop row is left out, since its count depends on how its ten requests share
    // connections.
    if (c.requestsSeen == 3) {
      EXPECT_EQ(server.AcceptedConnections(), 3);
    }
    // Every connection the probe made was TLS: a request in the clear would
    // show as an accepted connection without a handshake.
    EXPECT_EQ(server.AcceptedConnections(), server.CompletedHandshakes());
  }
  // The probe did reach this server but broke off at its certificate, so the redirect target saw
  // no request.
  EXPECT_TRUE(unpinned.Requests().empty());
}

// Where a redirect may lead: a host that is a DNS name (as resolvers and
// browsers take one) or an IP literal; anything else is refused as the
// Location it came in, before it is looked up.
TEST(Probe, RedirectHostsMustBeDnsNamesOrAddresses) {
  const std::string label63(63, 'a');
  // The longest name DNS allows: 3 x 63 letters, 3 dots and 61 letters make 253. The refused row
  // adds one "b" for 254; its last label is then 62 long, within the limit of 63, so it is the
  // total length that fails.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string location;
    bool accepted;
  };
  // The refused rows are valid as URLs, escapes included, so it takes a check of the host itself
  // to stop them. "0x7f.1" and "127.1" are old ways to write 127.0.0.1. The name with a non-ASCII
  // letter is refused, while its "xn--" form is taken.
  const std::vector<Case> cases = {
      {"https://connect.pardalox.test/", true},
      {"https://Connect.Pardalox.TEST:8443/x", true},
      {"https://under_score.pardalox.test/", true},
      {"https://_.pardalox.test/", true},
      {"https://xn--bcher-kva.pardalox.test/", true},
      {"https://" + label63 + ".test/", true},
      {"https://" + name253 + "/", true},
      {"https://localhost/", true},
      {"https://127.0.0.1/", true},
      {"https://[::1]:8443/", true},
      {"/relative/path", true},
      {"https://a%00b.pardalox.test/", false},
      {"https://connect.pardalox.test%00.evil.test/", false},
      {"https://a%20b.pardalox.test/", false},
      {"https://a%2Fb.pardalox.test/", false},
      {"https://a%0Ab.pardalox.test/", false},
      {"https://b%C3%BCcher.pardalox.test/", false},
      {"https://" + std::string(64, 'a') + ".test/", false},
      {"https://" + name253 + "b/", false},
      {"https://a..b.pardalox.test/", false},
      {"https://.pardalox.test/", false},
      {"https://connect.pardalox.test./", false},
      {"https://0x7f.1/", false},
      {"https://127.1/", false},
      {"https://[v1.fe]/", false},
  };
  // References without a scheme or host take them from here, so "/relative/path" leads to
  // connect.pardalox.test and passes by that name.
  const boost::urls::url base("https://connect.pardalox.test/start");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const platform::RedirectTarget target = platform::ResolveRedirect(base, c.location);
    EXPECT_EQ(!target.err, c.accepted) << target.err.Text();
    if (!c.accepted) {
      // The words after the quoted Location tell a refused host from a Location that could not be
      // parsed, whose message stops at the quote, as the next loop checks by comparing the whole
      // text.
      EXPECT_TRUE(target.err.Text().starts_with("failed to parse Location header \"" + c.location + "\": invalid host"))
          << target.err.Text();
    }
  }
  // Names that begin like an address fail to parse as URLs.
  for (const std::string location : {"https://1.2.3.4.5/", "https://127.0.0.1.evil.test/", "//127.0.0.1x/"}) {
    SCOPED_TRACE(location);
    EXPECT_EQ(platform::ResolveRedirect(base, location).err.Text(),
              "failed to parse Location header \"" + location + "\"");
  }
  // A reference whose resolved path would read as an authority.
  for (const std::string location : {"https:.///evil.test/", "https:././//evil.test/x"}) {
    SCOPED_TRACE(location);
    // Dropping the "./" from ".///evil.test/" leaves "//evil.test/", which after "https:" would
    // name evil.test as the host, though the Location gave it as part of a path. The wording says
    // "resolve" because the reference itself parses.
    EXPECT_EQ(platform::ResolveRedirect(base, location).err.Text(),
              "failed to resolve Location header \"" + location + "\"");
  }
}

}  // namespace
