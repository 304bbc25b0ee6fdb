#include "controller/line_reader.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using mirlts::ctl::LineReader;
using Status = LineReader::Status;

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    void put(const std::string& s) { ASSERT_EQ(write(w, s.data(), s.size()), (ssize_t)s.size()); }
    void end() {
        close(w);
        w = -1;
    }
};

// Writes arrive in the pieces given; every line comes out whole, in order, without its "\n", and an
// unfinished last line is not given out as a line when the writer goes.
TEST(LineReader, LinesComeOutWholeHoweverTheBytesArrive) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {"one write, two lines", {"a\nbc\n"}, {"a", "bc"}},
        {"a line split over writes", {"{\"id\"", ":1}", "\n"}, {"{\"id\":1}"}},
        {"empty lines", {"\n\nx\n"}, {"", "", "x"}},
        {"partial last line dropped", {"done\npart"}, {"done"}},
        {"a line longer than one read", {std::string(200000, 'z') + "\n"}, {std::string(200000, 'z')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe p;
        LineReader reader;
        // A pipe holds 64 KiB; the long case is written by a child so the writer never blocks us.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(p.r);
            for (const auto& piece : c.pieces) {
                if (write(p.w, piece.data(), piece.size()) != (ssize_t)piece.size()) _exit(1);
                usleep(1000);
            }
            _exit(0);
        }
        p.end();
        std::string line;
        for (const auto& want : c.lines) {
            ASSERT_EQ(reader.next(p.r, &line, 5000), Status::Line);
            EXPECT_EQ(line, want);
        }
        EXPECT_EQ(reader.next(p.r, &line, 5000), Status::Closed);
        int st = 0;
        waitpid(child, &st, 0);
    }
}

TEST(LineReader, ASilentPeerTimesOutAndTheLineStillCompletesLater) {
    Pipe p;
    LineReader reader;
    std::string line;
    p.put("hal");
    EXPECT_EQ(reader.next(p.r, &line, 20), Status::Timeout);
    p.put("f\n");
    ASSERT_EQ(reader.next(p.r, &line, 5000), Status::Line);
    EXPECT_EQ(line, "half");
}

}  // namespace
