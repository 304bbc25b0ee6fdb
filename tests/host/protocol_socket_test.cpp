// mirlts-host over --listen: the socket's safety, several connections, and a disconnect's cleanup.
#include <sys/stat.h>

#include <fstream>
#include <functional>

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
    ASSERT_TRUE(a.write_raw("{\"op\":\"time\",\"id\":1}\n{\"op\":\"advance\",\"us\":5,\"id\":2}\n{bad\n{\"op\":\"time\",\"id\":3}\n"));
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
    // The disconnect is handled soon after; until then the handle still answers harmless requests.
    Json reply;
    for (int i = 0; i < 200; ++i) {
        reply = observer.call({{"op", "irp"}, {"handle", handle}, {"major", 9}});
        if (!ok(reply)) break;
        ::poll(nullptr, 0, 5);
    }
    EXPECT_NE(reply.value("error", std::string()).find("unknown handle"), std::string::npos) << reply.dump();
    EXPECT_TRUE(log_has(observer, "IRP_MJ_CLEANUP"));
    EXPECT_TRUE(log_has(observer, "IRP_MJ_CLOSE"));
    EXPECT_FALSE(ok(observer.call({{"op", "user_read"}, {"addr", block}, {"len", 1}}))) << "its user memory is freed";
    Json unload = observer.call({{"op", "unload"}});
    EXPECT_EQ(unload["clean"], true) << unload.dump();
}

// A block freed through another connection and handed out again belongs to its new holder: the
// first holder's disconnect leaves it alone.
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
        ASSERT_TRUE(ok(b.call({{"op", "user_free"}, {"addr", shared}})));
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

}  // namespace
}  // namespace protocol_test
