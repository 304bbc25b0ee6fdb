// mirlts-host over --listen: the socket's safety, several connections, and a disconnect's cleanup.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "protocol_harness.h"

namespace protocol_test {
namespace {

mode_t mode_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool log_has(LineChannel& c, const std::string& text) {
    Json log = c.call({{"op", "debug_log"}});
    for (const Json& line : log["lines"])
        if (line.get<std::string>().find(text) != std::string::npos) return true;
    return false;
}

TEST(ProtocolSocket, CreatedPrivateAndRemovedOnQuit) {
    TempDir dir;
    std::string sub = dir.path + "/run";
    std::string path = sub + "/host.sock";
    SocketHost s(path, {"--clock", "virtual"});
    ASSERT_TRUE(s.ready) << s.startup;
    EXPECT_EQ(mode_of(sub), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    LineChannel c = s.connect();
    Json reply = c.call({{"op", "quit"}, {"id", "bye"}});
    EXPECT_EQ(reply["id"], "bye");
    EXPECT_EQ(s.host.wait_exit(), 0);
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "socket left behind";

    SocketHost again(path);
    ASSERT_TRUE(again.ready) << again.startup;
    again.host.signal(SIGTERM);
    EXPECT_EQ(again.host.wait_exit(), 0);
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "socket left behind after SIGTERM";
}

TEST(ProtocolSocket, UnsafePlacesAreRefused) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // returns the socket path
        const char* error;
    } cases[] = {
        {"directory writable by others",
         [&] {
             std::string d = dir.path + "/open";
             ::mkdir(d.c_str(), 0700);
             ::chmod(d.c_str(), 0777);
             return d + "/s";
         },
         "writable by other users"},
        {"not a socket",
         [&] {
             std::ofstream(dir.path + "/file") << "x";
             return dir.path + "/file";
         },
         "not a socket"},
        {"too long", [&] { return dir.path + "/" + std::string(120, 'n'); }, "longer than"},
        {"parent missing", [&] { return dir.path + "/a/b/s"; }, "cannot create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketHost s(c.prepare());
        EXPECT_FALSE(s.ready);
        EXPECT_NE(s.startup.find(c.error), std::string::npos) << s.startup;
        EXPECT_EQ(s.host.wait_exit(), 2);
    }
}

TEST(ProtocolSocket, StaleSocketIsReplacedButALiveOneIsNot) {
    TempDir dir;
    std::string path = dir.path + "/s";
    {
        SocketHost first(path);
        ASSERT_TRUE(first.ready);
        SocketHost second(path);
        EXPECT_FALSE(second.ready);
        EXPECT_NE(second.startup.find("served by another process"), std::string::npos) << second.startup;
    }  // killed: its socket file stays behind, stale
    ASSERT_EQ(::access(path.c_str(), F_OK), 0);
    SocketHost third(path);
    EXPECT_TRUE(third.ready) << third.startup;
}

TEST(ProtocolSocket, PeersOfAnotherUserAreTurnedAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TempDir dir;
    std::string path = dir.path + "/s";
    SocketHost s(path);
    ASSERT_TRUE(s.ready);
    // Open the file permissions so that only the credential check stands in the way.
    ::chmod(dir.path.c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipefd[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        int fd = connect_unix(path);
        if (fd < 0) ::_exit(4);
        std::string req = "{\"op\": \"time\"}\n";
        // The server may have refused and closed already: no SIGPIPE, the refusal is still there to read.
        (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[512];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) (void)!::write(pipefd[1], buf, static_cast<size_t>(n));
        ::_exit(0);
    }
    ::close(pipefd[1]);
    LineChannel from_child(pipefd[0], -1);
    bool eof = false;
    std::string line = from_child.read_line(&eof);
    ASSERT_FALSE(eof);
    Json reply = Json::parse(line);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply["error"].get<std::string>().find("peer uid 65534"), std::string::npos);
    EXPECT_EQ(from_child.read_line(&eof), "");
    EXPECT_TRUE(eof) << "the connection is closed after the refusal";
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The server itself is unharmed.
    LineChannel c = s.connect();
    EXPECT_TRUE(ok(c.call({{"op", "time"}})));
}

TEST(ProtocolSocket, ConnectionsAreServedInOrderAndShareOneHost) {
    TempDir dir;
    SocketHost s(dir.path + "/s", {"--clock", "virtual"});
    ASSERT_TRUE(s.ready);
    LineChannel a = s.connect(), b = s.connect();
    // Several requests in one write: one reply each, in order.
    ASSERT_TRUE(a.write_raw(
        "{\"op\":\"time\",\"id\":1}\n{\"op\":\"advance\",\"us\":5,\"id\":2}\n{bad\n{\"op\":\"time\",\"id\":3}\n"));
    EXPECT_EQ(Json::parse(a.read_line())["id"], 1);
    EXPECT_EQ(Json::parse(a.read_line())["id"], 2);
    EXPECT_EQ(Json::parse(a.read_line())["ok"], false);
    Json third = Json::parse(a.read_line());
    EXPECT_EQ(third["id"], 3);
    EXPECT_EQ(b.call({{"op", "time"}})["system_time"], third["system_time"]);

    std::string huge = std::string(1 << 20, ' ') + " {\"op\":\"time\"}\n";
    ASSERT_TRUE(b.write_raw(huge));
    EXPECT_NE(Json::parse(b.read_line())["error"].get<std::string>().find("longer than"), std::string::npos);
    EXPECT_TRUE(ok(b.call({{"op", "time"}})));
}

TEST(ProtocolSocket, DisconnectClosesItsHandles) {
    TempDir dir;
    SocketHost s(dir.path + "/s", {"--clock", "virtual"});
    ASSERT_TRUE(s.ready);
    LineChannel observer = s.connect();
    ASSERT_EQ(observer.call({{"op", "load"}})["status"], 0u);
    uint64_t handle;
    uint64_t block;
    {
        LineChannel c = s.connect();
        Json o = c.call({{"op", "open"}});
        ASSERT_EQ(o["status"], 0u);
        handle = o["handle"];
        EXPECT_EQ(c.call({{"op", "read"}, {"handle", handle}, {"len", 3076}})["status"], 259u);
        block = c.call({{"op", "user_alloc"}, {"len", 8}})["addr"];
        EXPECT_FALSE(log_has(observer, "IRP_MJ_CLEANUP"));
    }  // the connection ends here
    // The disconnect is handled soon after; until then the handle is still the other connection's.
    Json reply;
    for (int i = 0; i < 200; ++i) {
        reply = observer.call({{"op", "irp"}, {"handle", handle}, {"major", 9}});
        EXPECT_FALSE(ok(reply)) << "another connection's handle is not the observer's to use";
        if (reply.value("error", std::string()).find("another connection") == std::string::npos) break;
        ::poll(nullptr, 0, 5);
    }
    EXPECT_NE(reply.value("error", std::string()).find("unknown handle"), std::string::npos) << reply.dump();
    EXPECT_TRUE(log_has(observer, "IRP_MJ_CLEANUP"));
    EXPECT_TRUE(log_has(observer, "IRP_MJ_CLOSE"));
    EXPECT_FALSE(ok(observer.call({{"op", "user_read"}, {"addr", block}, {"len", 1}}))) << "its user memory is freed";
    Json unload = observer.call({{"op", "unload"}});
    EXPECT_EQ(unload["clean"], true) << unload.dump();
}

// A block freed by its holder and handed out again belongs to its new holder: the first holder's
// disconnect leaves it alone.
TEST(ProtocolSocket, ReusedBlockSurvivesItsFormerHoldersDisconnect) {
    TempDir dir;
    SocketHost s(dir.path + "/s", {"--clock", "virtual"});
    ASSERT_TRUE(s.ready);
    LineChannel b = s.connect();
    uint64_t marker, mine;
    {
        LineChannel a = s.connect();
        uint64_t shared = a.call({{"op", "user_alloc"}, {"len", 8}})["addr"];
        marker = a.call({{"op", "user_alloc"}, {"len", 8}})["addr"];
        ASSERT_TRUE(ok(a.call({{"op", "user_free"}, {"addr", shared}})));
        mine = b.call({{"op", "user_alloc"}, {"len", 8}})["addr"];
        EXPECT_EQ(mine, shared) << "the freed block is handed out again";
        ASSERT_TRUE(ok(b.call({{"op", "user_write"}, {"addr", mine}, {"hex", "c0ffee"}})));
    }  // a's disconnect frees what it still holds: `marker`
    for (int i = 0; i < 200 && ok(b.call({{"op", "user_read"}, {"addr", marker}, {"len", 1}})); ++i)
        ::poll(nullptr, 0, 5);
    EXPECT_FALSE(ok(b.call({{"op", "user_read"}, {"addr", marker}, {"len", 1}}))) << "a's disconnect was handled";
    Json kept = b.call({{"op", "user_read"}, {"addr", mine}, {"len", 3}});
    EXPECT_EQ(kept.value("hex", std::string()), "c0ffee") << kept.dump();
    EXPECT_TRUE(ok(b.call({{"op", "user_free"}, {"addr", mine}})));
}

TEST(ProtocolSocket, HandlesAndBlocksBelongToTheConnectionThatMadeThem) {
    TempDir dir;
    SocketHost s(dir.path + "/s", {"--clock", "virtual"});
    ASSERT_TRUE(s.ready);
    LineChannel owner = s.connect(), other = s.connect();
    ASSERT_EQ(owner.call({{"op", "load"}})["status"], 0u);
    Json o = owner.call({{"op", "open"}});
    ASSERT_EQ(o["status"], 0u);
    uint64_t handle = o["handle"];
    uint64_t block = owner.call({{"op", "user_alloc"}, {"len", 16}})["addr"];
    ASSERT_TRUE(ok(owner.call({{"op", "user_write"}, {"addr", block}, {"hex", "5ec2e7"}})));
    Json read = owner.call({{"op", "read"}, {"handle", handle}, {"len", 8}});
    ASSERT_TRUE(ok(read)) << read.dump();
    uint64_t request = read["request"];
    Json mine = other.call({{"op", "open"}});
    ASSERT_EQ(mine["status"], 0u);
    const Json requests[] = {
        {{"op", "close"}, {"handle", handle}},
        {{"op", "ioctl"}, {"handle", handle}, {"code", 0}, {"out_len", 0}},
        {{"op", "read"}, {"handle", handle}, {"len", 8}},
        {{"op", "irp"}, {"handle", handle}, {"major", 9}},
        {{"op", "user_free"}, {"addr", block}},
        {{"op", "read_result"}, {"request", request}},
        {{"op", "user_read"}, {"addr", block}, {"len", 3}},
        {{"op", "user_read"}, {"addr", block + 4}, {"len", 1}},
        {{"op", "user_write"}, {"addr", block}, {"hex", "00"}},
        {{"op", "user_write"}, {"addr", block + 15}, {"hex", "00"}},
        // Its own handle, with the owner's block as a buffer.
        {{"op", "ioctl"}, {"handle", mine["handle"]}, {"code", 0}, {"in_addr", block}, {"in_len", 3}},
        {{"op", "ioctl"}, {"handle", mine["handle"]}, {"code", 0}, {"out_addr", block + 8}, {"out_len", 8}},
    };
    for (const Json& r : requests) {
        Json reply = other.call(r);
        EXPECT_FALSE(ok(reply)) << r.dump();
        EXPECT_NE(reply.value("error", std::string()).find("belongs to another connection"), std::string::npos)
            << reply.dump();
    }
    // Nothing of it was touched: the owner still uses both, and its own requests succeed.
    EXPECT_FALSE(log_has(owner, "IRP_MJ_CLEANUP"));
    EXPECT_EQ(owner.call({{"op", "user_read"}, {"addr", block}, {"len", 3}}).value("hex", std::string()), "5ec2e7");
    EXPECT_TRUE(ok(owner.call({{"op", "read_result"}, {"request", request}})));
    EXPECT_TRUE(ok(owner.call({{"op", "user_write"}, {"addr", block}, {"hex", "01"}})));
    EXPECT_TRUE(ok(owner.call({{"op", "user_free"}, {"addr", block}})));
    EXPECT_TRUE(ok(owner.call({{"op", "close"}, {"handle", handle}})));
    EXPECT_TRUE(log_has(owner, "IRP_MJ_CLOSE"));
}

// A wire request from here answers with the log's end and no entries.
constexpr uint64_t kPastTheEnd = 1ull << 62;

// A send of many packets is served in slices; other connections are answered in between, and the
// wire log keeps only its newest entries however many packets went by.
// CPU seconds the process has used so far, from /proc.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A read_result with wait_ms is answered when the read completes (here by another connection's
// flow), when the time is up, or when its connection sends its next request; meanwhile the host
// serves the others and does not spin.
TEST(ProtocolSocket, AReadResultWaitsForItsRead) {
    TempDir dir;
    SocketHost s(dir.path + "/s", {"--clock", "real"});
    ASSERT_TRUE(s.ready);
    LineChannel reader = s.connect(), other = s.connect();
    ASSERT_EQ(reader.call({{"op", "load"}})["status"], 0u);
    Json opened = reader.call({{"op", "open"}});
    ASSERT_EQ(opened["status"], 0u);
    auto start_read = [&] {
        Json r = reader.call({{"op", "read"}, {"handle", opened["handle"]}, {"len", 3076}, {"trim", true}});
        EXPECT_EQ(r["status"], 259u) << r.dump();
        return r["request"].get<uint64_t>();
    };
    auto wait_line = [&](uint64_t request, uint64_t ms) {
        return Json({{"op", "read_result"}, {"request", request}, {"wait_ms", ms}, {"trim", true}}).dump() + "\n";
    };

    uint64_t request = start_read();
    double cpu0 = cpu_seconds(s.host.pid());
    Json timed_out = reader.call(Json::parse(wait_line(request, 1000)));
    EXPECT_EQ(timed_out, Json({{"ok", true}, {"waited", true}, {"done", false}}));
    EXPECT_LT(cpu_seconds(s.host.pid()) - cpu0, 0.5) << "the host spun while the request waited";

    ASSERT_TRUE(reader.write_raw(wait_line(request, 30000)));
    EXPECT_TRUE(ok(other.call({{"op", "time"}})));  // the others are served meanwhile
    ASSERT_TRUE(ok(other.call({{"op", "flow_open"},
                               {"proto", "tcp"},
                               {"direction", "out"},
                               {"local", "10.0.0.1:1000"},
                               {"remote", "10.0.0.2:80"},
                               {"pid", 7}})));
    bool eof = false;
    Json done = Json::parse(reader.read_line(&eof, 20000));  // well before the 30 s are up
    EXPECT_EQ(done["done"], true) << done.dump();
    EXPECT_EQ(done["waited"], true);
    EXPECT_EQ(done["status"], 0u);
    EXPECT_EQ(done["data"].get<std::string>().size(), 2 * done["information"].get<size_t>());  // trimmed
    Json again = reader.call(Json::parse(wait_line(request, 30000)));                          // done already: at once
    EXPECT_EQ(again["waited"], true) << again.dump();
    EXPECT_EQ(again["done"], true);

    // The next request cuts the wait short, whether it comes in the same write or later.
    request = start_read();
    ASSERT_TRUE(reader.write_raw(wait_line(request, 30000) + R"({"op": "time", "id": 1})" + "\n"));
    EXPECT_EQ(Json::parse(reader.read_line(&eof, 20000)), Json({{"ok", true}, {"waited", true}, {"done", false}}));
    EXPECT_EQ(Json::parse(reader.read_line(&eof, 20000))["id"], 1);
    ASSERT_TRUE(reader.write_raw(wait_line(request, 30000)));
    Json later = reader.call({{"op", "time"}, {"id", 2}});
    EXPECT_EQ(later["done"], false) << "the wait's reply comes first";
    EXPECT_EQ(Json::parse(reader.read_line(&eof, 20000))["id"], 2);

    EXPECT_FALSE(ok(reader.call({{"op", "read_result"}, {"request", request}, {"wait_ms", 30001}})));
    // A read started with wait_ms: held as read_result is, with the read's number. The one still
    // outstanding completes first with the next flow, so the new one's reply comes at its time.
    ASSERT_TRUE(ok(other.call({{"op", "flow_open"},
                               {"proto", "tcp"},
                               {"direction", "out"},
                               {"local", "10.0.0.1:1001"},
                               {"remote", "10.0.0.2:80"},
                               {"pid", 7}})));
    EXPECT_EQ(reader.call({{"op", "read_result"}, {"request", request}})["done"], true);
    Json started = reader.call({{"op", "read"}, {"handle", opened["handle"]}, {"len", 3076}, {"wait_ms", 300}});
    EXPECT_EQ(started["waited"], true) << started.dump();
    EXPECT_EQ(started["status"], 259u);
    ASSERT_TRUE(started.contains("request"));
    request = started["request"];
    // A peer gone in the middle of a wait: the host goes on serving the others.
    ASSERT_TRUE(reader.write_raw(wait_line(request, 30000)));
    reader.close();
    EXPECT_TRUE(ok(other.call({{"op", "time"}})));
}

TEST(ProtocolSocket, ALongRequestDoesNotStarveTheOthers) {
    TempDir dir;
    SocketHost s(dir.path + "/s", {"--clock", "virtual"});
    ASSERT_TRUE(s.ready);
    LineChannel bulk = s.connect(), quick = s.connect();
    Json flow = bulk.call({{"op", "flow_open"},
                           {"proto", "udp"},
                           {"direction", "out"},
                           {"local", "10.0.0.1:1000"},
                           {"remote", "10.0.0.2:2000"},
                           {"pid", 7}});
    ASSERT_TRUE(ok(flow));
    constexpr uint64_t kPackets = 300000;
    ASSERT_TRUE(bulk.write_raw(
        Json({{"op", "send"}, {"flow", flow["flow"]}, {"count", kPackets}, {"id", "bulk"}}).dump() + "\n"));
    // Answered while the bulk send is still going: its reply has not come yet.
    Json first = quick.call({{"op", "wire"}, {"since", kPastTheEnd}, {"limit", 0}});
    EXPECT_TRUE(ok(first));
    pollfd p = {bulk.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the bulk send finished before a quick request was answered";
    EXPECT_LT(first.value("next", kPackets), kPackets);

    Json done = Json::parse(bulk.read_line(nullptr, 120000));
    EXPECT_EQ(done["id"], "bulk");
    EXPECT_EQ(done["permitted"], kPackets);
    Json wire = quick.call({{"op", "wire"}});
    EXPECT_EQ(wire["next"], kPackets);
    EXPECT_EQ(wire["dropped"], kPackets - 65536);
    ASSERT_EQ(wire["packets"].size(), 65536u);
    EXPECT_EQ(wire["packets"][0]["seq"], kPackets - 65536);
}

// One write of many requests with large replies: connections take turns reply by reply, a peer
// that never reads gets no more than its backlog's worth of replies made, and one that reads late
// still gets every reply, in order. The verbose lines tell in which order replies were made.
TEST(ProtocolSocket, ManyRequestsInOneWriteNeitherHoldUpOthersNorPileUpReplies) {
    constexpr int kRequests = 80;
    constexpr uint64_t kPackets = 2000;  // about 200 kB of reply per wire request, 16 MB in all
    for (bool drains : {false, true}) {
        SCOPED_TRACE(drains ? "a peer that reads" : "a peer that never reads");
        TempDir dir;
        SocketHost s(dir.path + "/s", {"--clock", "virtual", "--verbose"});
        ASSERT_TRUE(s.ready);
        LineChannel bulk = s.connect(), quick = s.connect();
        Json flow = bulk.call({{"op", "flow_open"},
                               {"proto", "udp"},
                               {"direction", "out"},
                               {"local", "10.0.0.1:1000"},
                               {"remote", "10.0.0.2:2000"},
                               {"pid", 7}});
        ASSERT_TRUE(ok(flow));
        ASSERT_TRUE(ok(bulk.call({{"op", "send"}, {"flow", flow["flow"]}, {"count", kPackets}})));
        // A peer that does not read gets no more replies made than fill the 8 MiB backlog and what
        // its socket holds, and one.
        size_t reply_bytes = quick.call({{"op", "wire"}, {"id", 0}}).dump().size();
        const int backlog_replies = (int)((9u << 20) / reply_bytes) + 2;

        std::string burst;
        for (int i = 0; i < kRequests; ++i) burst += Json({{"op", "wire"}, {"id", i}}).dump() + "\n";
        ASSERT_TRUE(bulk.write_raw(burst));
        std::vector<std::string> replies;
        std::thread reader;
        if (drains)
            reader = std::thread([&] {
                for (int i = 0; i < kRequests; ++i) replies.push_back(bulk.read_line(nullptr, 120000));
            });
        // Each of these is a turn in which the bulk peer could have had another reply made.
        constexpr int kQuick = 20;
        for (int i = 0; i < kQuick; ++i) {
            Json quick_reply = quick.call({{"op", "time"}});
            ASSERT_TRUE(ok(quick_reply)) << quick_reply.dump();
        }

        int bulk_first = 0, bulk_made = 0, quick_made = 0;
        while (quick_made < kQuick) {
            std::string line = s.host.err.read_line();
            ASSERT_FALSE(line.empty()) << "the host's standard error ended";
            if (line.find("connection 2: time") != std::string::npos) ++quick_made;
            if (line.find("connection 1: wire") != std::string::npos) {
                ++bulk_made;
                if (!quick_made) ++bulk_first;
            }
        }
        EXPECT_LE(bulk_first, 5) << "the first quick request waited for that many bulk replies";
        if (!drains) {
            EXPECT_LE(bulk_made, backlog_replies) << "replies were made for a peer that does not read them";
        }

        if (!drains) {
            for (int i = 0; i < kRequests; ++i) replies.push_back(bulk.read_line(nullptr, 120000));
        }
        if (reader.joinable()) reader.join();
        ASSERT_EQ(replies.size(), (size_t)kRequests);
        // Read as text: parsing 16 MB of replies would be most of the test's time.
        for (int i = 0; i < kRequests; ++i) {
            const std::string& r = replies[(size_t)i];
            EXPECT_NE(r.find("\"id\":" + std::to_string(i) + ","), std::string::npos) << "reply " << i;
            size_t entries = 0;
            for (size_t at = r.find("\"seq\":"); at != std::string::npos; at = r.find("\"seq\":", at + 1)) ++entries;
            EXPECT_EQ(entries, kPackets) << "reply " << i;
        }
    }
}

TEST(ProtocolSocket, ALongRequestEndsWithItsPeer) {
    TempDir dir;
    SocketHost s(dir.path + "/s", {"--clock", "virtual"});
    ASSERT_TRUE(s.ready);
    LineChannel quick = s.connect();
    {
        LineChannel bulk = s.connect();
        Json flow = bulk.call({{"op", "flow_open"},
                               {"proto", "tcp"},
                               {"direction", "out"},
                               {"local", "10.0.0.1:1000"},
                               {"remote", "10.0.0.2:2000"},
                               {"pid", 7}});
        ASSERT_TRUE(ok(flow));
        ASSERT_TRUE(bulk.write_raw(Json({{"op", "send"}, {"flow", flow["flow"]}, {"count", 1000000}}).dump() + "\n"));
    }  // gone before its answer
    EXPECT_TRUE(ok(quick.call({{"op", "time"}})));
    uint64_t seen = quick.call({{"op", "wire"}, {"since", kPastTheEnd}, {"limit", 0}})["next"];
    EXPECT_LT(seen, 1000000u);
    EXPECT_TRUE(ok(quick.call({{"op", "time"}})));
    EXPECT_EQ(quick.call({{"op", "wire"}, {"since", kPastTheEnd}, {"limit", 0}})["next"], seen)
        << "the abandoned send went on";
}

// CPU time the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields after the command: state is the 3rd of the line; utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// A connection whose connect gives up after a while, so that a host that stopped accepting fails
// the test instead of hanging it.
LineChannel connect_within(const std::string& path, bool* connected) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit = {2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    *connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return LineChannel(fd, fd);
}

// At the descriptor limit a waiting peer is turned away rather than left to keep the listener
// readable (where the poll loop would spin), and serving goes on for the connections it has.
TEST(ProtocolSocket, AtTheDescriptorLimitPeersAreTurnedAwayWithoutSpinning) {
    TempDir dir;
    SocketHost s(dir.path + "/s", {"--clock", "virtual"}, /*nofile=*/24);
    ASSERT_TRUE(s.ready) << s.startup;
    std::vector<LineChannel> served, turned_away;
    for (int i = 0; i < 40; ++i) {
        bool connected = false;
        LineChannel c = connect_within(s.path, &connected);
        ASSERT_TRUE(connected) << "connection " << i << " was neither served nor turned away";
        // A turned-away peer finds the connection closed, on writing or on reading.
        bool eof = !c.write_raw("{\"op\":\"time\"}\n");
        if (!eof) c.read_line(&eof, 5000);
        ASSERT_FALSE(HasFailure()) << "connection " << i << " was left waiting";
        (eof ? turned_away : served).push_back(std::move(c));
    }
    EXPECT_FALSE(served.empty());
    ASSERT_FALSE(turned_away.empty()) << "the limit was never reached";
    // With peers waiting and no descriptor free, the host stays idle.
    std::vector<LineChannel> waiting;
    for (int i = 0; i < 8; ++i) {
        bool connected = false;
        waiting.push_back(connect_within(s.path, &connected));
    }
    long before = cpu_ticks(s.host.pid());
    ::poll(nullptr, 0, 500);
    long used = cpu_ticks(s.host.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "ticks of CPU in half a second of idling";
    EXPECT_TRUE(ok(served.front().call({{"op", "time"}})));
    // Once connections end, new ones are served again.
    served.clear();
    waiting.clear();
    Json reply;
    for (int i = 0; i < 100; ++i) {
        bool connected = false;
        LineChannel c = connect_within(s.path, &connected);
        bool eof = !c.write_raw("{\"op\":\"time\"}\n");
        std::string line;
        if (!eof) line = c.read_line(&eof, 5000);
        if (!eof) {
            reply = Json::parse(line);
            break;
        }
        ::poll(nullptr, 0, 10);
    }
    EXPECT_TRUE(ok(reply));
}

}  // namespace
}  // namespace protocol_test
