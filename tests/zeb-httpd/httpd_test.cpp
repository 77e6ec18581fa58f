// zeb-httpd spoken to over raw TCP: what a browser or a hostile client would send.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <microhttpd.h>

#include "httpd_fixture.hpp"
#include "httpd_access.hpp"
#include "httpd_rpc.hpp"
#include "httpd_sessions.hpp"

namespace {

using namespace httpdtest;

json contact(const std::string &uid) {
    return {{"uniqueID", uid}, {"formattedName", "Name " + uid}};
}
/* `padding` characters added to the field `padded` of each. */
json contacts(const std::string &prefix, int count, size_t padding = 0,
              const char *padded = "formattedName") {
    json out = json::array();
    for (int i = 0; i < count; ++i) {
        out.push_back(contact(prefix + std::to_string(i)));
        out.back()[padded] = out.back().value(padded, "") + std::string(padding, 'x');
    }
    return out;
}
const std::string kCard = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Eve\r\nEND:VCARD\r\n";

// A refusal leaves the phonebook as it was; every answer has the safety headers.
TEST_F(Httpd, RefusesRequestsWithoutSessionHeaderOrSameOrigin) {
    startHttpd();
    std::string session = cookie(alice());
    std::string add = pbCall("addContact", {{"contact", {{"formattedName", "Eve"}}}}).dump();
    auto chunked = [&](const char *target, size_t size, char fill) {
        char head[16];
        std::snprintf(head, sizeof head, "%zx\r\n", size);
        return http("POST", target, kCsrf + session + "Transfer-Encoding: chunked\r\n") + head +
               std::string(size, fill) + "\r\n0\r\n\r\n";
    };
    const std::string evil = "Origin: http://evil.example\r\n";
    const std::tuple<const char *, std::string, int> cases[] = {
        {"no session", post(add, kCsrf), 401},
        {"forged session", post(add, kCsrf + cookie(kForged)), 401},
        {"no CSRF header", post(add, session), 403},
        {"wrong CSRF header", post(add, session + "X-Zeb-CSRF: yes\r\n"), 403},
        {"foreign origin", post(add, session + kCsrf + evil), 403},
        {"null origin", post(add, session + kCsrf + "Origin: null\r\n"), 403},
        {"body over 1 MiB",
         http("POST", "/rpc", kCsrf + session + "Content-Length: 1048577\r\n") + add, 413},
        {"chunked body over 1 MiB", chunked("/rpc", 0x100001, ' '), 0},
        {"GET /rpc", http("GET", "/rpc"), 405},
        {"same origin",
         post(call("session").dump(),
              session + kCsrf + "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n"),
         200},
        {"export without session", http("GET", "/vcard"), 401},
        {"export of version 2.1", http("GET", "/vcard?version=2.1", session), 400},
        {"upload without session", http("POST", "/vcard", kCsrf, kCard), 401},
        {"upload without the CSRF header", http("POST", "/vcard", session, kCard), 403},
        {"upload from a foreign origin", http("POST", "/vcard", session + kCsrf + evil, kCard),
         403},
        {"upload over 16 MiB",
         http("POST", "/vcard", kCsrf + session + "Content-Length: 16777217\r\n") + kCard, 413},
        {"chunked upload over 16 MiB", chunked("/vcard", 0x1000001, '\n'), 0},
        {"DELETE /vcard", http("DELETE", "/vcard", session), 405},
    };
    for (const auto &[what, request, status] : cases) {
        Response r = roundTrip(port, request);
        EXPECT_EQ(r.status, status) << what << "\n" << r.head;
        for (const char *name : {"Content-Security-Policy", "X-Content-Type-Options",
                                 "Referrer-Policy", "X-Frame-Options"})
            EXPECT_TRUE(r.status == 0 || !r.header(name).empty()) << what << ": " << name;
    }
    EXPECT_EQ(count(), 0);

    // A card and a half, then the client is gone: nothing imported, nothing in the way.
    std::string cut = http("POST", "/vcard", kCsrf + session, kCard + kCard);
    int fd = connectFrom(port, "127.0.0.1");
    ::send(fd, cut.data(), cut.size() - kCard.size() + 26, MSG_NOSIGNAL);
    usleep(200 * 1000);
    close(fd);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(send("POST", "/vcard", kCsrf + session, kCard).status, 200);
    EXPECT_EQ(count(), 1);
}

TEST_F(Httpd, ServesOnlyFilesOfTheDocumentRoot) {
    startHttpd();
    const std::tuple<const char *, int, const char *> cases[] = {
        {"/", 200, "text/html; charset=utf-8<p>home</p>"},
        {"/sub/app.js", 200, "text/javascript; charset=utf-8let x = 1;"},
        {"/../secret.txt", 404, ""},
        {"/sub/../../secret.txt", 404, ""},
        {"/%2e%2e/secret.txt", 404, ""},
        {"/out.txt", 403, ""},
        {"/sub", 404, ""},
        {"/missing.html", 404, ""},
    };
    for (const auto &[path, status, typeAndBody] : cases) {
        Response r = send("GET", path);
        EXPECT_EQ(r.status, status) << path;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
        EXPECT_EQ(*typeAndBody ? r.header("Content-Type") + r.body : "", typeAndBody) << path;
    }
    std::string etag = send("GET", "/index.html").header("ETag");
    ASSERT_FALSE(etag.empty());
    Response again = send("GET", "/index.html", "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(std::pair(again.status, again.body), std::pair(304, std::string()));
}

// A failed write leaves nothing behind.
TEST(HttpdUsers, KeepsHashesOnlyAndReplacesTheUsersLine) {
    bustest::TempDir dir;
    std::string path = dir.file("users"), error;
    bustest::writeFile(path, "# the gateway's users\n");
    ASSERT_TRUE(zebhttpd::setUser(path, "alice", "first secret", {"viewer"}, error)) << error;
    ASSERT_TRUE(zebhttpd::setUser(path, "bob", "bob secret", {}, error)) << error;
    ASSERT_TRUE(zebhttpd::setUser(path, "alice", "second secret", {"admin", "editor"}, error));
    std::string text = bustest::readFile(path);
    EXPECT_TRUE(std::regex_match(text, std::regex("# the gateway's users\n"
                                                  "alice:\\$y\\$[^:\n]+:admin,editor\n"
                                                  "bob:\\$y\\$[^:\n]+:\n")))
        << text;
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    zebhttpd::User user;
    ASSERT_TRUE(zebhttpd::findUser(path, "alice", user));
    EXPECT_TRUE(zebhttpd::checkPassword(&user, "second secret"));
    EXPECT_FALSE(zebhttpd::checkPassword(&user, "first secret"));
    EXPECT_FALSE(zebhttpd::checkPassword(nullptr, "second secret"));
    // Root setting a password keeps the file its service's.
    if (geteuid() == 0 && chown(path.c_str(), 65534, 65534) == 0) {
        ASSERT_TRUE(zebhttpd::setUser(path, "bob", "new secret", {}, error)) << error;
        struct stat after {};
        EXPECT_TRUE(stat(path.c_str(), &after) == 0 && after.st_uid == 65534 &&
                    after.st_gid == 65534);
    }
    EXPECT_FALSE(zebhttpd::setUser(dir.file("no/such/dir/users"), "carol", "x", {}, error));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

// 16 connections per address, 64 in all, each until silent for the timeout.
TEST_F(Httpd, BoundsSlowClientsAndLargeHeaders) {
    startHttpd({"--request-timeout", "3"});
    const std::string get = http("GET", "/");
    std::vector<int> slow;
    auto holdSixteen = [&](const char *from) {
        for (int i = 0; i < 16; ++i) {
            slow.push_back(connectFrom(port, from));
            ::send(slow.back(), get.data(), 20, MSG_NOSIGNAL);
        }
    };
    holdSixteen("127.0.0.2");
    EXPECT_EQ(roundTrip(port, get, "127.0.0.2").status, 0);
    EXPECT_EQ(roundTrip(port, get, "127.0.0.3").status, 200);
    for (const char *from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"})
        holdSixteen(from);
    EXPECT_EQ(roundTrip(port, get, "127.0.0.6").status, 0) << "64 in all";
    bustest::Deadline closing(5000);
    for (int fd : slow) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        EXPECT_TRUE(poll(&p, 1, closing.remaining()) == 1 && read(fd, &byte, 1) <= 0)
            << "a slow client stays";
        close(fd);
    }
    EXPECT_EQ(roundTrip(port, get, "127.0.0.2").status, 200);
    EXPECT_EQ(send("GET", "/", "X-Big: " + std::string(40000, 'a') + "\r\n").status, 431);
    EXPECT_EQ(send("GET", "/" + std::string(40000, 'a')).status, 414);
}

// The gateway's libmicrohttpd has no TLS: --cert must not fall back to plain HTTP.
TEST_F(Httpd, HttpsWithoutTlsInLibmicrohttpdRefusesToStart) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES)
        GTEST_SKIP() << "this libmicrohttpd has TLS";
    std::string cert = daemon.dir.file("cert.pem"), key = daemon.dir.file("key.pem");
    bustest::writeFile(cert, "-----BEGIN CERTIFICATE-----\n");
    bustest::writeFile(key, "-----BEGIN PRIVATE KEY-----\n");
    bustest::Process refused({ZEB_HTTPD_PATH, "--listen", "127.0.0.1:0", "--socket", daemon.socket,
                              "--users", users, "--roles", ROLES_DIR, "--cert", cert, "--key",
                              key});
    EXPECT_NE(refused.wait(20000), 0);
    EXPECT_NE(refused.err.find("HTTPS is not built into this libmicrohttpd"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("serving"), std::string::npos) << refused.err;
}

TEST_F(Httpd, SessionsLogInOutAndExpire) {
    startHttpd({"--session-idle", "2"});
    Response unknown = rpc(call("login", {{"user", "carol"}, {"password", "alice secret"}}));
    Response wrong = rpc(call("login", {{"user", "alice"}, {"password", "bob secret"}}));
    EXPECT_EQ(unknown.body, wrong.body);
    EXPECT_EQ(json({wrong.rpc()["error"]["code"], wrong.header("Set-Cookie")}), json({-32001, ""}));

    Response in = rpc(call("login", {{"user", "bob"}, {"password", "bob secret"}}));
    std::string setCookie = in.header("Set-Cookie");
    EXPECT_TRUE(std::regex_match(
        setCookie, std::regex("zeb_session=[0-9a-f]{32}; HttpOnly; SameSite=Strict; Path=/")))
        << setCookie;
    std::string id = setCookie.substr(12, 32);
    EXPECT_EQ(rpc(call("session"), id).rpc()["result"]["roles"], json({"viewer", "editor"}));
    EXPECT_EQ(rpc(call("logout"), id).rpc()["result"], true);
    EXPECT_EQ(rpc(call("session"), id).status, 401);

    std::string used = alice(), idle = alice();
    for (int i = 0; i < 4; ++i) {
        usleep(700 * 1000);
        EXPECT_EQ(rpc(call("session"), used).status, 200) << i;
    }
    for (const std::string &dead : {idle, kForged})
        for (const std::string &request :
             {post(call("session").dump(), kCsrf + cookie(dead)),
              http("GET", "/events", cookie(dead)), http("GET", "/vcard", cookie(dead)),
              http("POST", "/vcard", kCsrf + cookie(dead), kCard)})
            EXPECT_EQ(roundTrip(port, request).status, 401) << dead << "\n" << request;
    EXPECT_EQ(count(), 0);
}

TEST_F(Httpd, CapsTheNumberOfSessions) {
    startHttpd();
    std::string first = alice();
    for (int i = 1; i < 64; ++i)
        alice();
    json bob = call("login", {{"user", "bob"}, {"password", "bob secret"}});
    Response refused = rpc(bob);
    EXPECT_EQ(refused.rpc()["error"]["code"], -32003) << refused.body;
    EXPECT_FALSE(std::regex_search(refused.header("Set-Cookie"), std::regex("=[0-9a-f]{32}")));
    rpc(call("logout"), first);
    EXPECT_EQ(rpc(bob).status, 200);
}

// A throttled user or address is refused before its password is looked at.
TEST_F(Httpd, ThrottlesFailedLoginsPerUserAndAddress) {
    startHttpd();
    auto attempt = [this](const std::string &user, const std::string &password, const char *from) {
        return rpc(call("login", {{"user", user}, {"password", password}}), "", from);
    };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(attempt("nobody" + std::to_string(i), "x", "127.0.0.2").rpc()["error"]["code"],
                  -32001);
    Response address = attempt("alice", "alice secret", "127.0.0.2");
    json error = address.rpc()["error"];
    EXPECT_EQ(json({address.status, error["code"], error["data"]["retryAfter"],
                    address.header("Retry-After"), address.header("Set-Cookie")}),
              json({429, -32002, 1, "1", ""}));
    for (const char *from : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"})
        EXPECT_EQ(attempt("alice", "wrong", from).rpc()["error"]["code"], -32001);
    EXPECT_EQ(attempt("alice", "alice secret", "127.0.0.7").status, 429);
    EXPECT_EQ(attempt("bob", "bob secret", "127.0.0.7").status, 200);
}

double gCheckEnds = 0; // what the clock says once a password check has ended

// Where hashing outlasts the first delay (a gateway's CPU) the wait had passed already.
TEST(HttpdLogin, ASlowPasswordCheckDoesNotUseUpTheWait) {
    bustest::TempDir dir;
    std::string users = dir.file("users"), error;
    ASSERT_TRUE(zebhttpd::setUser(users, "alice", "alice secret", {"admin"}, error)) << error;
    zebhttpd::RoleAccess access;
    zebhttpd::BusLink bus{dir.file("none.sock"), 100};
    const std::string login =
        R"({"jsonrpc":"2.0","method":"login","id":1,"params":{"user":"alice","password":")";
    // Seconds after the failures began: a check takes, the next attempt comes; its status.
    const std::tuple<double, double, int> cases[] = {{5, 5.5, 429}, {5, 6.5, 200}};
    for (const auto &[checkTakes, nextAfter, expected] : cases) {
        zebhttpd::Sessions sessions{300, 4};
        zebhttpd::LoginThrottle throttle;
        zebhttpd::Rpc rpc{bus, sessions, throttle, users, access};
        auto attempt = [&](const char *password, double now, double checkEnds) {
            zebhttpd::RpcExchange exchange;
            exchange.clientAddress = "127.0.0.2";
            exchange.now = now;
            gCheckEnds = checkEnds;
            exchange.clock = [] { return gCheckEnds; };
            std::string answer;
            int status = rpc.handle(login + password + "\"}}", exchange, answer);
            return std::make_pair(status, exchange.setCookieId);
        };
        for (int i = 0; i < 4; ++i)
            attempt("wrong", 0, checkTakes);
        auto [status, session] = attempt("alice secret", nextAfter, nextAfter);
        EXPECT_EQ(status, expected) << checkTakes << " s to check, next after " << nextAfter;
        EXPECT_EQ(session.empty(), expected == 429);
    }
}

TEST_F(Httpd, AnswersJsonRpcErrorsWithTheirCodes) {
    startHttpd();
    std::string id = alice();
    std::string deep =
        R"({"jsonrpc": "2.0", "method": "set", "id": 1, "params": {"object": "Phonebook", "values": )";
    for (int i = 0; i < 36; ++i)
        deep += "{\"a\": ";
    deep += "1" + std::string(38, '}');
    const std::string get = R"({"jsonrpc": "2.0", "method": "get", "id": 1, "params": )";
    json batch = json::array();
    for (int i = 0; i < 65; ++i)
        batch.push_back(call("session", json::object(), i));
    const std::pair<std::string, int> cases[] = {
        {"{\"jsonrpc\": \"2.0\", ", -32700},
        // A NUL once ended the text for the reader: what followed went unread.
        {R"({"jsonrpc": "2.0", "method": "nope", "id": 1})" + std::string(1, '\0') + "[[", -32700},
        {"[]", -32600},
        {deep, -32600},
        {batch.dump(), -32600},
        {R"({"jsonrpc": "1.0", "method": "session", "id": 1})", -32600},
        {R"({"jsonrpc": "2.0", "method": 7, "id": 1})", -32600},
        {R"({"jsonrpc": "2.0", "method": "session", "id": {}})", -32600},
        {R"({"jsonrpc": "2.0", "method": "nope", "id": 1})", -32601},
        {get + R"(["Phonebook."]})", -32602},
        {get + "{}}", -32602},
        {get + R"({"path": "Phonebook.", "depth": 1}})", -32602},
        {get + R"({"path": "Nowhere."}})", -32000},
    };
    for (const auto &[body, code] : cases) {
        Response r = roundTrip(port, post(body, kCsrf + cookie(id)));
        EXPECT_EQ(r.status, 200) << body;
        EXPECT_EQ(r.rpc()["error"]["code"], code) << body << "\n" << r.body;
    }
    json entries = call("get", {{"path", "Phonebook.NumberOfEntries"}});
    daemon.stop();
    json gone = rpc(entries, id).rpc();
    EXPECT_EQ(gone["error"]["code"], -32000);
    EXPECT_TRUE(zeb_bus_isTransportError(gone["error"]["data"]["code"].get<uint32_t>())) << gone;
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(rpc(entries, id).rpc()["result"], 0);
}

// A batch once answered up to 64 times the bus's 4 MiB; past 16 MiB the rest get errors.
TEST_F(Httpd, TheAnswersOfABatchStayWithinTheirBound) {
    startHttpd();
    std::string id = alice();
    ASSERT_EQ(bustest::Client(daemon.socket, 60000)
                  .call("Phonebook", "addContacts", {{"contacts", contacts("u", 50, 60000)}}),
              true);
    json batch = json::array();
    for (int i = 1; i <= 8; ++i)
        batch.push_back(pbCall("getAllContacts", json::object(), i));
    Response answered = rpc(batch, id);
    json answers = answered.rpc();
    ASSERT_EQ(answers.size(), 8u);
    EXPECT_LE(answered.body.size(), zebhttpd::kMaxAnswer + 2);
    EXPECT_EQ(json({answers[0]["result"]["retval"].size(), answers[7]["error"]["code"],
                    answers[7]["id"]}),
              json({50, -32005, 8}));
}

// The idle bridge once kept the memory of the largest request it had parsed (7 MiB).
TEST_F(Httpd, IdleBridgeGivesBackTheMemoryOfLargeRequests) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
    startHttpd();
    std::string id = alice();
    auto residentAnonKiB = [this] {
        std::ifstream status("/proc/" + std::to_string(httpd->pid) + "/status");
        std::string line;
        while (std::getline(status, line) && line.rfind("RssAnon:", 0) != 0) {
        }
        return line.empty() ? -1L : std::stol(line.substr(8));
    };
    ASSERT_EQ(rpc(call("session"), id).status, 200);
    long before = residentAnonKiB();
    for (const json &request :
         {pbCall("addContacts", {{"contacts", contacts("big", 1500)}}), pbCall("getAllContacts")}) {
        Response answered = rpc(request, id);
        ASSERT_TRUE(answered.status == 200 && answered.rpc().contains("result")) << answered.body;
        EXPECT_LE(residentAnonKiB(), before + 1024) << request["params"]["function"];
    }
}

struct Sse {
    std::string id, event, data;
};

/* A GET /events request over HTTP/1.0 (no chunks), read as it comes. */
class EventStream {
  public:
    EventStream(uint16_t port, const std::string &request, int receiveBuffer = 0)
        : fd_(connectFrom(port, "127.0.0.1", receiveBuffer)) {
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~EventStream() { close(fd_); }
    EventStream(const EventStream &) = delete;
    EventStream &operator=(const EventStream &) = delete;

    /* The head of the answer (status 0 when none came in time). */
    Response head() {
        readUntil([this] { return text_.find("\r\n\r\n") != std::string::npos; }, 5000);
        return parse(text_);
    }
    int status() { return head().status; }
    std::string body() const {
        size_t head = text_.find("\r\n\r\n");
        return head == std::string::npos ? "" : text_.substr(head + 4);
    }
    /* Reads until `enough` holds, the stream ends or `ms` passed. */
    void readUntil(const std::function<bool()> &enough, int ms) {
        bustest::Deadline deadline(ms);
        for (pollfd p{fd_, POLLIN, 0};
             !eof_ && !enough() && poll(&p, 1, deadline.remaining()) > 0;) {
            char buffer[65536];
            ssize_t n = read(fd_, buffer, sizeof buffer);
            eof_ = n <= 0;
            text_.append(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        }
    }
    /* The events received once `count` named `name` came or `ms` passed. */
    std::vector<Sse> until(const std::string &name, size_t count, int ms = 3000) {
        readUntil([&] { return seen(events(), name) >= count; }, ms);
        return events();
    }
    size_t count(const std::string &name, size_t atLeast, int ms = 3000) {
        return seen(until(name, atLeast, ms), name);
    }
    static size_t seen(const std::vector<Sse> &events, const std::string &name) {
        return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                                 [&](const Sse &e) { return e.event == name; }));
    }
    bool closed(int ms) {
        readUntil([] { return false; }, ms);
        return eof_;
    }

  private:
    /* The events whole so far; each is parsed once. */
    const std::vector<Sse> &events() {
        size_t head = text_.find("\r\n\r\n");
        for (size_t at = std::max(parsed_, head + 4), end;
             head != std::string::npos && (end = text_.find("\n\n", at)) != std::string::npos;
             at = parsed_ = end + 2) {
            std::istringstream lines(text_.substr(at, end - at));
            Sse event;
            for (std::string line; std::getline(lines, line);) {
                std::string field = line.substr(0, line.find(':'));
                std::string value =
                    line.size() > field.size() + 2 ? line.substr(field.size() + 2) : "";
                for (auto [name, to] :
                     {std::pair{"id", &event.id}, {"event", &event.event}, {"data", &event.data}})
                    *to = field == name ? value : *to;
            }
            events_.push_back(event);
        }
        return events_;
    }

    int fd_;
    std::string text_;
    std::vector<Sse> events_;
    size_t parsed_ = 0;
    bool eof_ = false;
};

/* The request of a stream of `session`. */
std::string events(const std::string &query, const std::string &session,
                   const std::string &lastEventId = "") {
    return "GET /events" + query + " HTTP/1.0\r\nHost: x\r\n" +
           (session.empty() ? "" : cookie(session)) +
           (lastEventId.empty() ? "" : "Last-Event-ID: " + lastEventId + "\r\n") + "\r\n";
}

// Only to sessions whose roles may see them; after a restart of zebd, a reset first.
TEST_F(Httpd, EventStreamsCarryTheNotificationsTheirPathsCover) {
    addUser("nemo", "nemo", {"ghost"});
    startHttpd();
    std::string id = alice();
    EventStream phonebook(port, events("?path=Phonebook.", id)), all(port, events("", id));
    EventStream unseen(port, events("?path=Phonebook.", login("nemo", "nemo")));
    EventStream other(port, events("?path=Other.&path=PhonebookX", id));
    ASSERT_EQ(phonebook.status(), 200);
    EXPECT_EQ(phonebook.head().header("Cache-Control"), "no-store");
    EXPECT_EQ(EventStream(port, events("", "")).status(), 401);

    rpc(pbCall("addContact", {{"contact", contact("ann")}}), id);
    bustest::Client(daemon.socket).call("Phonebook", "addContact", {{"contact", contact("bob")}});
    EXPECT_EQ(phonebook.count("contactCreated", 2), 2u);
    EXPECT_EQ(all.count("contactCreated", 2), 2u);
    EXPECT_EQ(other.until("contactCreated", 1, 300).size(), 1u) << "only the reconnect hint";
    EXPECT_EQ(unseen.until("contactCreated", 1, 300).size(), 1u) << "a role that sees nothing";

    daemon.stop();
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(phonebook.count("reset", 1), 1u);
    bustest::Client(daemon.socket).call("Phonebook", "addContact", {{"contact", contact("cid")}});
    std::vector<Sse> got = phonebook.until("contactCreated", 3);
    EXPECT_NE(got.back().data.find("Name cid"), std::string::npos);
}

TEST_F(Httpd, EventStreamsReplayFromLastEventIdOrReset) {
    startHttpd();
    std::string id = alice();
    EventStream first(port, events("", id));
    rpc(pbCall("addContacts", {{"contacts", contacts("a", 2)}}), id);
    std::vector<Sse> got = first.until("contactCreated", 2);
    ASSERT_EQ(EventStream::seen(got, "contactCreated"), 2u);
    std::string firstId = got[got.size() - 2].id, lastId = got.back().id;
    EXPECT_EQ(EventStream(port, events("", id, lastId)).count("contactCreated", 1, 300), 0u);

    // 300 contacts push the first two out of the ring of 256.
    rpc(pbCall("addContacts", {{"contacts", contacts("m", 300)}}), id);
    got = first.until("contactCreated", 302, 5000);
    ASSERT_EQ(EventStream::seen(got, "contactCreated"), 302u);
    lastId = got.back().id;
    for (const std::string &old :
         {std::string("00000000-1"), std::string("garbage"), lastId + "9", firstId}) {
        got = EventStream(port, events("", id, old)).until("reset", 1, 1000);
        ASSERT_EQ(EventStream::seen(got, "reset"), 1u) << old;
        EXPECT_EQ(got.back().id, lastId) << old;
        EXPECT_EQ(EventStream::seen(got, "contactCreated"), 0u) << old;
    }
}

// About 5.5 MB of events, more than the kernel's buffers hold.
TEST_F(Httpd, EventStreamsCloseAReaderTooFarBehind) {
    startHttpd();
    std::string id = alice();
    EventStream stalled(port, events("", id), 4096), reading(port, events("", id));
    ASSERT_EQ(stalled.status(), 200);
    std::thread adding([&] {
        for (int batch = 0; batch < 6; ++batch) { // a /rpc body holds 1 MiB
            json many = contacts("big" + std::to_string(batch) + "-", 150, 6000, "organisation");
            Response added = rpc(pbCall("addContacts", {{"contacts", many}}), id);
            EXPECT_NE(added.body.find("\"retval\":true"), std::string::npos)
                << added.body.substr(0, 300);
        }
    });
    EXPECT_EQ(reading.count("contactCreated", 900, 30000), 900u);
    adding.join();
    std::vector<Sse> got = stalled.until("reset", 1, 5000);
    EXPECT_EQ(got.back().event, "reset");
    EXPECT_LT(EventStream::seen(got, "contactCreated"), 900u);
    EXPECT_TRUE(stalled.closed(3000));
    EXPECT_FALSE(reading.closed(300));
}

TEST_F(Httpd, EventStreamsAreCappedPerSessionAndInAll) {
    startHttpd({"--max-event-streams", "5"});
    std::string alice = this->alice(), bob = login("bob", "bob secret");
    std::string paths = "?path=P";
    for (int i = 1; i < 17; ++i)
        paths += "&path=P" + std::to_string(i);
    EXPECT_EQ(EventStream(port, events(paths, alice)).status(), 400) << "17 paths";
    std::vector<std::unique_ptr<EventStream>> open;
    for (int i = 0; i < 5; ++i) {
        if (i == 4) {
            EXPECT_EQ(EventStream(port, events("", alice)).status(), 429);
        }
        open.push_back(std::make_unique<EventStream>(port, events("", i < 4 ? alice : bob)));
        ASSERT_EQ(open.back()->status(), 200) << i;
    }
    EXPECT_EQ(EventStream(port, events("", bob)).status(), 503);
    open.erase(open.begin());
    usleep(200 * 1000);
    EXPECT_EQ(EventStream(port, events("", bob)).status(), 200)
        << "a closed stream frees its place";

    rpc(call("logout"), alice);
    EXPECT_TRUE(open.front()->closed(3000)) << "a stream of an ended session";
    EXPECT_FALSE(open.back()->closed(300));
}

/* The body of a chunked answer, and whether its last chunk came. */
std::string dechunk(const std::string &body, bool &whole) {
    std::string out;
    whole = false;
    for (size_t at = 0, line; (line = body.find("\r\n", at)) != std::string::npos;) {
        size_t size = std::stoul(body.substr(at, line - at), nullptr, 16);
        if ((whole = size == 0))
            break;
        out += body.substr(line + 2, size);
        at = line + 2 + size + 2;
    }
    return out;
}

// A change mid-export ends the answer without its last chunk; large contacts slow it.
TEST_F(Httpd, ExportsEveryPageAsTheToolDoesOrEndsIncompleteWhenChanged) {
    startHttpd();
    bustest::Client bus(daemon.socket, 60000);
    for (int batch = 0; batch < 9; ++batch) {
        json many = contacts("u" + std::to_string(batch) + "-", 100, 10000, "title");
        ASSERT_EQ(bus.call("Phonebook", "addContacts", {{"contacts", many}}), true);
    }
    std::string id = alice();
    for (const char *version : {"3.0", "4.0"}) {
        Response r = send("GET", std::string("/vcard?version=") + version, cookie(id));
        bool whole = false;
        bustest::RunResult byTool = bustest::run(
            {PHONEBOOK_VCARD_PATH, "-s", daemon.socket, "export", "-", "--version", version},
            60000);
        EXPECT_EQ(dechunk(r.body, whole), byTool.out) << version;
        EXPECT_TRUE(whole) << version;
    }
    int fd = connectFrom(port, "127.0.0.1", 16 * 1024);
    std::string get = http("GET", "/vcard", cookie(id));
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    bool added = false;
    Response got = parse(readAll(fd, 30000, [&](const std::string &sofar) {
        if (!added && sofar.size() > 100000)
            added = bus.call("Phonebook", "addContact", {{"contact", contact("a")}}) == true;
    }));
    close(fd);
    ASSERT_TRUE(added && got.status == 200) << got.status;
    bool whole = true;
    dechunk(got.body, whole);
    EXPECT_FALSE(whole);
}

/* One exchange of an example of docs/web-api.md: the "> " lines sent and the
 * "< " lines that answer ("" for a bare ">" or "<"). */
struct Step {
    int line, block;
    std::vector<std::string> sent, expected;
};

std::vector<Step> stepsOf(const std::string &text) {
    std::vector<Step> steps;
    std::istringstream lines(text);
    bool inBlock = false;
    int block = 0, number = 1;
    for (std::string line; std::getline(lines, line); ++number) {
        if (line.rfind("```", 0) == 0) {
            inBlock = line == "```http";
            block += inBlock ? 1 : 0;
        } else if (inBlock && !line.empty() && (line[0] == '>' || line[0] == '<')) {
            if (line[0] == '>' && (steps.empty() || !steps.back().expected.empty()))
                steps.push_back({number, block, {}, {}});
            if (!steps.empty())
                (line[0] == '>' ? steps.back().sent : steps.back().expected)
                    .push_back(line.size() > 2 ? line.substr(2) : "");
        }
    }
    return steps;
}

/* What varies from run to run, as the document writes it. */
std::string normalised(const std::string &text, std::string &run) {
    std::smatch id;
    if (run.empty() && std::regex_search(text, id, std::regex("id: ([0-9a-f]{8})-")))
        run = id[1];
    std::string out = std::regex_replace(text, std::regex("\r\n"), "\n");
    out = std::regex_replace(out, std::regex(R"("lastRevision":"[^"]*")"),
                             R"("lastRevision":"<now>")");
    out = std::regex_replace(out, std::regex("\nREV:[^\n]*"), "\nREV:<now>");
    return std::regex_replace(out, std::regex("id: [0-9a-f]{8}-"), "id: <run>-");
}

std::string joined(const std::vector<std::string> &lines, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; ++i)
        text += lines[i] + "\n";
    return text;
}

/* Runs the steps with one session; a GET /events stays open for the JSON-RPC
 * requests after it in its block, and their "< " lines go on with its stream. */
class ExampleRunner {
  public:
    ExampleRunner(uint16_t port, std::string session) : port_(port), session_(std::move(session)) {}

    void run(const Step &step) {
        SCOPED_TRACE("web-api.md:" + std::to_string(step.line));
        const std::string &first = step.sent.front();
        if (first[0] == '{' || first[0] == '[')
            return rpc(step);
        closeStream();
        bool events = first.find(" /events") != std::string::npos;
        std::string request = first + (events ? " HTTP/1.0" : " HTTP/1.1") +
                              "\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                              cookie(session_);
        auto blank = std::find(step.sent.begin() + 1, step.sent.end(), "");
        for (auto it = step.sent.begin() + 1; it != blank; ++it)
            request += std::regex_replace(*it, std::regex("<run>"), run_) + "\r\n";
        std::string body;
        for (auto it = blank == step.sent.end() ? blank : blank + 1; it != step.sent.end(); ++it)
            body += *it + "\r\n";
        if (events) {
            stream_ = std::make_unique<EventStream>(port_, request + "\r\n");
            streamLines_ = 0;
            return check(stream_->head(), step.expected, true);
        }
        request += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        check(roundTrip(port_, request + "\r\n" + body), step.expected, false);
    }

    void closeStream() { stream_.reset(); }

  private:
    void rpc(const Step &step) {
        const std::string &body = step.sent.front();
        Response r = roundTrip(
            port_, "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                       "\r\nConnection: close\r\n" + kCsrf + "Content-Type: application/json\r\n" +
                       cookie(session_) + "Content-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
        std::string setCookie = r.header("Set-Cookie");
        if (!setCookie.empty())
            session_ =
                setCookie.find("Max-Age=0") == std::string::npos ? setCookie.substr(12, 32) : "";
        if (!stream_)
            return check(r, step.expected, false);
        // Within a stream: the request only makes the events that follow.
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << r.body;
        expectStream(step.expected);
    }

    /* The answer against "STATUS[ BODY]", then "Name: value" header lines
     * up to a bare "<" and the body's lines (compared as JSON when they are). */
    void check(const Response &r, const std::vector<std::string> &expected, bool stream) {
        const std::string &statusLine = expected.front();
        EXPECT_EQ(r.status, std::stoi(statusLine.substr(0, 3))) << r.head << r.body;
        auto at = expected.begin() + 1;
        std::vector<std::string> body;
        if (statusLine.size() > 4)
            body.push_back(statusLine.substr(4));
        for (; statusLine.size() <= 4 && at != expected.end() && !at->empty(); ++at) {
            size_t colon = at->find(": ");
            EXPECT_EQ(r.header(at->substr(0, colon)), at->substr(colon + 2)) << r.head;
        }
        if (statusLine.size() <= 4 && at != expected.end())
            ++at;
        body.insert(body.end(), at, expected.end());
        if (stream)
            return expectStream(body);
        bool whole = true;
        std::string got = normalised(
            r.header("Transfer-Encoding") == "chunked" ? dechunk(r.body, whole) : r.body, run_);
        EXPECT_TRUE(whole);
        std::string want = joined(body, 0, body.size());
        json wantJson = json::parse(want, nullptr, false);
        if (!wantJson.is_discarded())
            EXPECT_EQ(json::parse(got, nullptr, false), wantJson) << got;
        else
            EXPECT_EQ(got, want);
    }

    /* The stream's next lines, as many as `expected` holds. */
    void expectStream(const std::vector<std::string> &expected) {
        size_t want = streamLines_ + expected.size();
        auto lines = [&] {
            std::vector<std::string> out;
            std::istringstream in(normalised(stream_->body(), run_));
            for (std::string line; std::getline(in, line);)
                out.push_back(line);
            return out;
        };
        stream_->readUntil([&] { return lines().size() >= want; }, 3000);
        std::vector<std::string> got = lines();
        got.resize(std::max(got.size(), want));
        EXPECT_EQ(joined(got, streamLines_, want), joined(expected, 0, expected.size()));
        streamLines_ = want;
    }

    uint16_t port_;
    std::string session_, run_;
    std::unique_ptr<EventStream> stream_;
    size_t streamLines_ = 0; /* the stream's lines already compared */
};

TEST_F(Httpd, RunsTheExamplesOfTheWebApiDocument) {
    startHttpd();
    std::vector<Step> steps = stepsOf(bustest::readFile(WEB_API_DOC));
    ASSERT_GE(steps.size(), 20u);
    ExampleRunner runner(port, alice());
    for (size_t i = 0; i < steps.size(); ++i) {
        ASSERT_FALSE(steps[i].sent.empty() || steps[i].expected.empty()) << steps[i].line;
        // A stream stays open only for the requests of its own block.
        if (i > 0 && steps[i].block != steps[i - 1].block)
            runner.closeStream();
        runner.run(steps[i]);
    }
}

} // namespace
